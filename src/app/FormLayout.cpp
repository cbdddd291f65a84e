#include "app/FormLayout.h"

#include "app/Application.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cmath>

TFormLayout::TFormLayout(QWidget* Form, QSize Drawn) : QObject(Form), FForm(Form), FDrawn(Drawn) {}

void TFormLayout::Add(QWidget* Control, QRect Drawn, TGrowth Growth)
{
    FItems.push_back({Control, Drawn, Growth});
}

void TFormLayout::Finish()
{
    FScale = FontScale();
    FForm->setMinimumSize(Base());
    FForm->resize(Base());
    Apply();
    FForm->installEventFilter(this);
}

QSize TFormLayout::Base() const
{
    return {static_cast<int>(std::ceil(FDrawn.width() * FScale)),
            static_cast<int>(std::ceil(FDrawn.height() * FScale))};
}

// How much more room the form's font needs than the drawn font, for the widest caption and
// for the line height; never less than the drawing.
double TFormLayout::FontScale() const
{
    const QFontMetricsF Drawn(DrawnFont());
    const QFontMetricsF Now(FForm->font());
    double Scale = std::max(1.0, Now.height() / Drawn.height());
    const auto Fit = [&](const QString& Text) {
        if (!Text.isEmpty())
            Scale = std::max(Scale, Now.horizontalAdvance(Text) / Drawn.horizontalAdvance(Text));
    };
    for (const TItem& Item : FItems) {
        if (auto* Label = qobject_cast<QLabel*>(Item.Control))
            Fit(Label->text());
        else if (auto* Button = qobject_cast<QAbstractButton*>(Item.Control))
            Fit(Button->text());
    }
    return Scale;
}

void TFormLayout::Apply()
{
    const double ExtraX = FForm->width() - FDrawn.width() * FScale;
    const double ExtraY = FForm->height() - FDrawn.height() * FScale;
    for (const TItem& Item : FItems) {
        const TGrowth& G = Item.Growth;
        const double Left = Item.Drawn.left() * FScale + ExtraX * G.MoveX;
        const double Top = Item.Drawn.top() * FScale + ExtraY * G.MoveY;
        if (Item.Drawn.size().isEmpty()) {
            Item.Control->adjustSize();
            Item.Control->move(static_cast<int>(std::lround(Left)), static_cast<int>(std::lround(Top)));
            continue;
        }
        const double Right = Left + Item.Drawn.width() * FScale + ExtraX * G.SizeX;
        const double Bottom = Top + Item.Drawn.height() * FScale + ExtraY * G.SizeY;
        const int L = static_cast<int>(std::lround(Left)), T = static_cast<int>(std::lround(Top));
        Item.Control->setGeometry(L, T, static_cast<int>(std::lround(Right)) - L,
                                  static_cast<int>(std::lround(Bottom)) - T);
    }
}

bool TFormLayout::eventFilter(QObject* Watched, QEvent* E)
{
    if (Watched == FForm && E->type() == QEvent::Resize)
        Apply();
    return QObject::eventFilter(Watched, E);
}
