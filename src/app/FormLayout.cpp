/*
 * Places each control registered with Add at its drawn rectangle scaled to the form's font, plus
 * its TGrowth shares of whatever room the window has beyond the scaled drawing. Finish fixes the
 * scale once, sizes the window and then installs the filter, so every later resize re-runs Apply
 * over the same items.
 */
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
    // The scale must be known before Base and Apply use it; it is set only here, so a later font
    // change does not alter it.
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
    const QFontMetricsF drawn(DrawnFont());
    const QFontMetricsF now(FForm->font());
    // Example: a line height of 15 pixels against the drawn font's 12 gives 1.25, and each
    // caption's width ratio may raise it further.
    double scale = std::max(1.0, now.height() / drawn.height());
    const auto fit = [&](const QString& Text) {
        if (!Text.isEmpty())
            scale = std::max(scale, now.horizontalAdvance(Text) / drawn.horizontalAdvance(Text));
    };
    for (const TItem& item : FItems) {
        if (auto* label = qobject_cast<QLabel*>(item.Control))
            fit(label->text());
        else if (auto* button = qobject_cast<QAbstractButton*>(item.Control))
            fit(button->text());
    }
    return scale;
}

void TFormLayout::Apply()
{
    // Example: drawn 400 wide at scale 1.25 in a 600-wide window leaves extraX 100; a control
    // drawn at left 10, width 80 with SizeX 0.5 spans 12.5 to 162.5 and is placed at 13 with width
    // 150.
    const double extraX = FForm->width() - FDrawn.width() * FScale;
    const double extraY = FForm->height() - FDrawn.height() * FScale;
    for (const TItem& item : FItems) {
        const TGrowth& g = item.Growth;
        const double left = item.Drawn.left() * FScale + extraX * g.MoveX;
        const double top = item.Drawn.top() * FScale + extraY * g.MoveY;
        if (item.Drawn.size().isEmpty()) {
            item.Control->adjustSize();
            item.Control->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
            continue;
        }
        const double right = left + item.Drawn.width() * FScale + extraX * g.SizeX;
        const double bottom = top + item.Drawn.height() * FScale + extraY * g.SizeY;
        const int x = static_cast<int>(std::lround(left)), y = static_cast<int>(std::lround(top));
        item.Control->setGeometry(x, y, static_cast<int>(std::lround(right)) - x,
                                  static_cast<int>(std::lround(bottom)) - y);
    }
}

bool TFormLayout::eventFilter(QObject* Watched, QEvent* E)
{
    if (Watched == FForm && E->type() == QEvent::Resize)
        Apply();
    return QObject::eventFilter(Watched, E);
}
