#pragma once

#include <QString>

// Buttons, menu items and buddied labels take "&" as a keyboard mnemonic.
namespace Mnemonics {

// `text` with every "&" doubled, so it is drawn as written ("Quit & Fail Job",
// a file name, a server's error text) and marks no mnemonic.
QString literal(const QString& text);

} // namespace Mnemonics
