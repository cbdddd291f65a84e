// The address book's order in the user's language: alphabetical first, letter case only
// between texts that are otherwise equal, lower case first.
#pragma once

#include "app/AddressTree.h"

#include <QLocale>

// Locale's collation; the C locale keeps the plain byte-wise order of CompareAddressText.
TTextOrder LocaleTextOrder(const QLocale& Locale = QLocale());
