// The stand-in for Windows' mandatory integrity rule, judged against the cases Windows documents:
// what a lower level may still do to a labelled object, and the reading of labels from
// descriptors.
#include "mandatory_integrity.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <ostream>
#include <string>

namespace corvane::testing::win32 {
namespace {

// The four levels are Windows' well-known integrity RIDs, which rise in this order (Low, Medium,
// High, System), so a token's level compares against a label's level as plain numbers.
constexpr DWORD kLow = SECURITY_MANDATORY_LOW_RID;
constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
constexpr DWORD kHigh = SECURITY_MANDATORY_HIGH_RID;
constexpr DWORD kSystem = SECURITY_MANDATORY_SYSTEM_RID;
// The three policy bits are combined with OR into a MandatoryLabel's policy, as the SYSTEM and
// Medium process labels below do with no-write-up and no-read-up.
constexpr DWORD kNoWriteUp = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
constexpr DWORD kNoReadUp = SYSTEM_MANDATORY_LABEL_NO_READ_UP;
constexpr DWORD kNoExecuteUp = SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;
// Every case expects these three rights to be kept together or cleared together, never split.
constexpr ACCESS_MASK kTakeOver = PROCESS_VM_WRITE | PROCESS_CREATE_THREAD | PROCESS_DUP_HANDLE;
// A SYSTEM label closed to reading and writing is expected to leave this mask whole to a Low
// token.
constexpr ACCESS_MASK kWait = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// One row of the rule's table: an empty label means an unlabelled object, and left is the exact
// mask expected back.
struct Case {
  const char* name;
  DWORD token_level;
  std::optional<MandatoryLabel> label;
  ACCESS_MASK desired;
  // This points at a mapping constant that lives for the whole program, so the row may be copied
  // freely.
  const GENERIC_MAPPING* mapping;
  ACCESS_MASK left;
};

// gtest prints a failing parameter with this; without it the Case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MandatoryIntegrityRule : public ::testing::TestWithParam<Case> {};

TEST_P(MandatoryIntegrityRule, LeavesTheRightsWindowsLeaves) {
  const Case& c = GetParam();
  // The whole mask is compared, so a right kept by mistake fails as surely as one taken away.
  EXPECT_EQ(RightsLeftByLabel(c.token_level, c.label, c.desired, *c.mapping), c.left)
      << std::hex << "desired " << c.desired;
}

// Windows' label for a SYSTEM process closes writing and reading but not executing, which is why
// the execute-kind cases below keep their rights.
const MandatoryLabel kSystemProcess{kSystem, kNoWriteUp | kNoReadUp};
const MandatoryLabel kMediumProcess{kMedium, kNoWriteUp | kNoReadUp};

INSTANTIATE_TEST_SUITE_P(
    Cases, MandatoryIntegrityRule,
    ::testing::Values(
        // A SYSTEM process, as Windows labels one, seen from a Low process.
        Case{"low_cannot_write_into_a_system_process", kLow, kSystemProcess, kTakeOver,
             &kProcessRightsMapping, 0},
        Case{"low_cannot_read_a_system_process", kLow, kSystemProcess, PROCESS_VM_READ,
             &kProcessRightsMapping, 0},
        Case{"low_may_wait_on_a_system_process", kLow, kSystemProcess, kWait,
             &kProcessRightsMapping, kWait},
        // A right that kinds share stays while one of its kinds is open: asking for writing
        // leaves only reading the descriptor, which executing covers too.
        Case{"low_asking_generic_write_keeps_only_what_executing_shares", kLow, kSystemProcess,
             GENERIC_WRITE, &kProcessRightsMapping, READ_CONTROL},
        Case{"low_asking_generic_execute_gets_what_it_stands_for", kLow, kSystemProcess,
             GENERIC_EXECUTE, &kProcessRightsMapping, kProcessRightsMapping.GenericExecute},
        Case{"high_is_below_system_too", kHigh, kSystemProcess, kTakeOver, &kProcessRightsMapping,
             0},
        Case{"system_keeps_everything_on_its_own_level", kSystem, kSystemProcess,
             kTakeOver | PROCESS_VM_READ, &kProcessRightsMapping, kTakeOver | PROCESS_VM_READ},
        Case{"a_level_above_keeps_everything", kHigh, kMediumProcess, kTakeOver,
             &kProcessRightsMapping, kTakeOver},
        // An object without a label counts as Medium and closed to writing only.
        Case{"low_reads_an_unlabelled_file", kLow, std::nullopt, FILE_GENERIC_READ,
             &kFileRightsMapping, FILE_GENERIC_READ},
        Case{"low_cannot_write_an_unlabelled_file", kLow, std::nullopt, FILE_WRITE_DATA,
             &kFileRightsMapping, 0},
        Case{"low_runs_an_unlabelled_program", kLow, std::nullopt, FILE_GENERIC_EXECUTE,
             &kFileRightsMapping, FILE_GENERIC_EXECUTE},
        Case{"low_cannot_write_into_an_unlabelled_process", kLow, std::nullopt, kTakeOver,
             &kProcessRightsMapping, 0},
        Case{"medium_writes_an_unlabelled_file", kMedium, std::nullopt, FILE_WRITE_DATA,
             &kFileRightsMapping, FILE_WRITE_DATA},
        // The label's policy decides which kinds are closed.
        Case{"no_read_up_closes_reading", kLow, MandatoryLabel{kMedium, kNoReadUp},
             FILE_READ_DATA | FILE_READ_EA, &kFileRightsMapping, 0},
        Case{"no_execute_up_closes_running", kLow, MandatoryLabel{kMedium, kNoExecuteUp},
             FILE_EXECUTE, &kFileRightsMapping, 0},
        Case{"a_label_without_policy_closes_nothing_it_maps", kLow, MandatoryLabel{kHigh, 0},
             FILE_WRITE_DATA | FILE_READ_DATA, &kFileRightsMapping,
             FILE_WRITE_DATA | FILE_READ_DATA},
        Case{"a_low_label_lets_low_write", kLow, MandatoryLabel{kLow, kNoWriteUp}, FILE_WRITE_DATA,
             &kFileRightsMapping, FILE_WRITE_DATA}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Parses SDDL text, reads its label, and frees the descriptor with LocalFree, as the conversion
// call requires. A text that fails to parse is still a test failure, even where the caller expects
// nullopt.
std::optional<MandatoryLabel> LabelOfText(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    ADD_FAILURE() << "descriptor text not taken: " << GetLastError();
    return std::nullopt;
  }
  std::optional<MandatoryLabel> label = LabelOf(descriptor);
  LocalFree(descriptor);
  return label;
}

TEST(MandatoryLabelReading, FindsTheLabelAmongTheSystemListsEntries) {
  // The system list holds only the label here: NWNR sets both policy bits, and SI is the System
  // level.
  const std::optional<MandatoryLabel> system = LabelOfText(L"D:(A;;GA;;;SY)S:(ML;;NWNR;;;SI)");
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->level, kSystem);
  EXPECT_EQ(system->policy, kNoWriteUp | kNoReadUp);
  // The label comes after an audit entry, so the label must be found among the system list's
  // entries rather than taken from its first entry.
  const std::optional<MandatoryLabel> low = LabelOfText(L"S:(AU;SA;GA;;;WD)(ML;;NW;;;LW)");
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->level, kLow);
  EXPECT_EQ(low->policy, kNoWriteUp);
}

TEST(MandatoryLabelReading, ADescriptorWithoutALabelHasNone) {
  EXPECT_FALSE(LabelOfText(L"D:(A;;GA;;;SY)").has_value());
  // A system list that holds only an audit entry still gives nullopt, so what counts is the
  // missing label entry, not a missing list.
  EXPECT_FALSE(LabelOfText(L"D:(A;;GA;;;SY)S:(AU;SA;GA;;;WD)").has_value());
}

}  // namespace
}  // namespace corvane::testing::win32
