#pragma once

#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
#endif

namespace ambertide
{
/** Keeps the system web engine loaded in the host's process for good, once an
    editor has needed it.

    On Linux the web view loads WebKit into the host's process. When the host
    unloads the plug-in, the framework shuts down and closes those libraries
    again, but WebKit's JavaScript engine leaves background threads running in
    them, and the host crashes a moment later. Holding one reference that is
    never released (RTLD_NODELETE) keeps the libraries mapped; the cost is that
    they stay in the host's memory after the plug-in is gone.

    Call it on the message thread before the first web view is created. It
    tries the same library names as the framework's web view, so it pins
    whichever engine the editor is going to use; without one it does nothing.
*/
inline void keepWebEngineLoaded()
{
   #if JUCE_LINUX || JUCE_BSD
    static const bool pinned = []
    {
        // Versioned names first: the bare ones exist only where the development
        // packages are installed.
        for (auto* name : { "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1.so",
                            "libwebkit2gtk-4.0.so.37", "libwebkit2gtk-4.0.so" })
            if (auto* handle = dlopen (name, RTLD_LAZY | RTLD_NODELETE))
            {
                dlclose (handle); // the library stays: RTLD_NODELETE outlives every close
                return true;
            }

        return false;
    }();

    juce::ignoreUnused (pinned);
   #endif
}
} // namespace ambertide
