#ifndef CORVANE_EMBEDDING_FLUTTER_TEXTURE_REGISTRAR_H_
#define CORVANE_EMBEDDING_FLUTTER_TEXTURE_REGISTRAR_H_

// External textures, which the stand-in does not draw: the functions exist so that a plugin built
// with a wrapper that links them loads, and every registration is refused.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopTextureRegistrar* FlutterDesktopTextureRegistrarRef;

// What a texture is made of; the stand-in reads none of it.
typedef struct FlutterDesktopTextureInfo FlutterDesktopTextureInfo;

// -1: no texture can be registered.
FLUTTER_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, const FlutterDesktopTextureInfo* info);

// No texture exists, so none is in use: `callback`, when given, is called at once.
FLUTTER_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id,
    void (*callback)(void* user_data), void* user_data);

// False: no texture has that id.
FLUTTER_EXPORT bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_EMBEDDING_FLUTTER_TEXTURE_REGISTRAR_H_
