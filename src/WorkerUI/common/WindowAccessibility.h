#pragma once

class QWidget;

// Announces the agent's own top-level windows (Settings, onboarding, the tray
// panel) as windows. Plain top-level QWidgets read as a "filler" to screen
// readers, which then say nothing of what the window is.
class WindowAccessibility {
public:
    // Installs the factory once per process; every window calls it.
    static void install();
};
