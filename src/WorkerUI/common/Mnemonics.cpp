/*
 * Doubles each ampersand, so "A & B" becomes "A && B".
 */
#include "common/Mnemonics.h"

namespace Mnemonics {

QString literal(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace Mnemonics
