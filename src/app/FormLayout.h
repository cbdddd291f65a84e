// Lets a window drawn at one fixed size grow: at that size every control sits where it was
// drawn; a larger window gives each control its share of the extra width and height. A font
// that needs more room than the drawn one scales the whole drawing, so no caption is cut.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

// How a control follows the extra room: the parts of the extra width and height that move its
// left and top edges, and the parts that widen and heighten it (0 stays, 1 takes all).
struct TGrowth {
    double MoveX = 0, SizeX = 0, MoveY = 0, SizeY = 0;
};

class TFormLayout : public QObject {
public:
    // Drawn is the window's client size as drawn.
    TFormLayout(QWidget* Form, QSize Drawn);

    // A control drawn at Drawn (in its parent's coordinates); an empty size keeps the
    // control's own size (a label sized to its text).
    void Add(QWidget* Control, QRect Drawn, TGrowth Growth = {});
    // Call once all controls are added: scales the drawing to the form's font, makes the
    // scaled size the window's smallest and current size, and places the controls.
    void Finish();
    // The drawn size scaled to the font: the window's first and smallest size.
    QSize Base() const;
    double Scale() const { return FScale; }

protected:
    bool eventFilter(QObject* Watched, QEvent* E) override;

private:
    struct TItem {
        QWidget* Control;
        QRect Drawn;
        TGrowth Growth;
    };
    double FontScale() const;
    void Apply();

    QWidget* FForm;
    QSize FDrawn;
    double FScale = 1;
    std::vector<TItem> FItems;
};
