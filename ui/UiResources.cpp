/*
 * Registers the embedded Qt resources once, even when several threads ask together.
 */
#include "ui/UiResources.h"

#include <QtGlobal>
#include <mutex>

// Stays outside the namespace, where Q_INIT_RESOURCE cannot be used.
static void loadUiResources()
{
    Q_INIT_RESOURCE(Tessaly);
    Q_INIT_RESOURCE(IconFont);
}

namespace UiResources {

void ensureLoaded()
{
    static std::once_flag once;
    std::call_once(once, loadUiResources);
}

} // namespace UiResources
