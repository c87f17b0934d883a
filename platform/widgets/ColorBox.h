#pragma once
// A drop-down list of the 50 named colours, each shown with a swatch. System
// colours are resolved from the current palette at the moment they are read.
#include <QColor>
#include <QComboBox>

namespace kelvaro {

class TColorBox : public QComboBox {
    Q_OBJECT
public:
    static constexpr int kColorCount = 50;

    explicit TColorBox(QWidget* parent = nullptr);

    // The colour of the picked entry; with none picked, system colour 0.
    QColor Selected() const;
    // Position in the colour list, -1 when nothing is picked.
    int ItemIndex() const { return currentIndex(); }
    // A position outside the list picks nothing.
    void SetItemIndex(int index);

    static QString ColorName(int position);
    // The colour of an entry of the list as it reads now.
    static QColor ColorAt(int position);
    // A system colour by its Windows index (0 to 30), from the current palette.
    static QColor SystemColor(int index);

protected:
    void changeEvent(QEvent* event) override;

private:
    void PaintSwatches();
};

} // namespace kelvaro
