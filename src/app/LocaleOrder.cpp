#include "app/LocaleOrder.h"

#include <QCollator>
#include <QString>

TTextOrder LocaleTextOrder(const QLocale& Locale)
{
    if (Locale.language() == QLocale::C)
        return CompareAddressText;
    QCollator Collator(Locale);
    Collator.setCaseSensitivity(Qt::CaseSensitive);
    Collator.setNumericMode(false);
    return [Collator](const std::string& A, const std::string& B) {
        const int Result = Collator.compare(QString::fromStdString(A), QString::fromStdString(B));
        // Texts the collation holds equal (differing only in what it ignores) still get one order.
        return Result != 0 ? Result : CompareAddressText(A, B);
    };
}
