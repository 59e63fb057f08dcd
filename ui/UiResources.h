#pragma once
// The images and the icon font are compiled into the vexa_ui static library;
// their registration must be pulled in explicitly, once per process.
namespace UiResources {
void ensureLoaded();
}
