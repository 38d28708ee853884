#include "common/FocusRing.h"

#include <QAbstractScrollArea>

void FocusRing::install(QAbstractScrollArea* area) {
    if (area->focusPolicy() == Qt::NoFocus) {
        area->setFocusPolicy(Qt::StrongFocus);
    }
    // By property, so the rule reaches no other scroll area inside this one.
    // Transparent while unfocused: the content does not move when it shows.
    area->setProperty("focusRing", true);
    area->setStyleSheet(area->styleSheet() +
                        QStringLiteral("*[focusRing=\"true\"] { border: 2px solid transparent; "
                                       "border-radius: 3px; }"
                                       "*[focusRing=\"true\"]:focus { border-color: "
                                       "palette(highlight); }"));
}
