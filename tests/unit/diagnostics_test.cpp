/*
 * Tests the diagnostic sinks: a scoped sink captures the lines sent while it lives and hands
 * capture back to the one before it when it ends, and a sink that throws does not pass the
 * exception to the caller of Diagnostic.
 */
#include "corvane/engine/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_diagnostics.h"

namespace corvane {
namespace {

// "second" reaches only the inner sink, and "third" goes to the outer one again once the inner
// sink is gone.
TEST(Diagnostics, ScopedSinksNestAndRestore) {
  testing::CapturedDiagnostics outer;
  Diagnostic("first");
  {
    testing::CapturedDiagnostics inner;
    Diagnostic("second");
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"second"});
  }
  // The length of 14 keeps the embedded nul and what follows it; the line must arrive whole.
  Diagnostic(std::string("third\0with nul", 14));
  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"first", std::string("third\0with nul", 14)}));
}

// The exception stays inside Diagnostic.
TEST(Diagnostics, AThrowingSinkDoesNotReachTheCaller) {
  ScopedDiagnosticSink sink([](std::string_view) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(Diagnostic("line"));
}

}  // namespace
}  // namespace corvane
