#pragma once

#include <QString>

namespace kwtest {

// The text Qt draws for a button, menu item or buddied label: "&&" is one "&",
// a lone "&" marks the next character as the mnemonic and is not drawn.
inline QString drawnText(const QString& text) {
    QString drawn;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                drawn += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        drawn += text[i];
    }
    return drawn;
}

} // namespace kwtest
