#include "app/LocaleOrder.h"

#include <QCollator>
#include <QString>

TTextOrder LocaleTextOrder(const QLocale& Locale)
{
    if (Locale.language() == QLocale::C)
        return CompareAddressText;
    QCollator collator(Locale);
    collator.setCaseSensitivity(Qt::CaseSensitive);
    collator.setNumericMode(false);
    return [collator](const std::string& A, const std::string& B) {
        const int result = collator.compare(QString::fromStdString(A), QString::fromStdString(B));
        // Texts the collation holds equal (differing only in what it ignores) still get one order.
        return result != 0 ? result : CompareAddressText(A, B);
    };
}
