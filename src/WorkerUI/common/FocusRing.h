#pragma once

class QAbstractScrollArea;

// A ring in the highlight colour around a list, table or scroll area while it
// has the keyboard focus. These views are drawn without a frame, so the style
// shows nowhere that they have the focus, and the keyboard user is lost.
class FocusRing {
public:
    // Also makes the area reachable with Tab, so it scrolls with the keys.
    static void install(QAbstractScrollArea* area);
};
