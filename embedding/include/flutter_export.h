#ifndef CORVANE_EMBEDDING_FLUTTER_EXPORT_H_
#define CORVANE_EMBEDDING_FLUTTER_EXPORT_H_

// Marks the engine's flat C functions. The engine library is built with FLUTTER_DESKTOP_LIBRARY
// defined; plugins and the host import the functions from it.
#if defined(_WIN32)
#if defined(FLUTTER_DESKTOP_LIBRARY)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_EXPORT
#endif

#endif  // CORVANE_EMBEDDING_FLUTTER_EXPORT_H_
