// Written by the Flutter tool.
#ifndef GENERATED_PLUGIN_REGISTRANT_
#define GENERATED_PLUGIN_REGISTRANT_

#include "plugin_registry.h"

// Registers each plugin the application uses with the registrar the registry gives it.
void RegisterPlugins(PluginRegistry* registry);

#endif  // GENERATED_PLUGIN_REGISTRANT_
