// The header's logo at the window's default size: the whole word shows.
#include <QImage>
#include <QTest>

#include "support/WindowFixture.h"

using testsupport::TWindowFixture;

namespace {

class HeaderLogoTest : public TWindowFixture { };

// Pixels of the logo's ink (its blue), as the label shows them.
bool IsInk(QRgb Pixel)
{
    return qAbs(qRed(Pixel) - 0x1f) < 40 && qAbs(qGreen(Pixel) - 0x4e) < 40 && qAbs(qBlue(Pixel) - 0x9c) < 40;
}

} // namespace

TEST_F(HeaderLogoTest, TheLogoWordIsNotCutAtTheRightEdge)
{
    MakeWindow();
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    // The label gets the room it asks for.
    EXPECT_EQ(W->KorvaneLogo->size(), W->KorvaneLogo->maximumSize());

    const QImage shown = W->KorvaneLogo->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull());
    // The word is drawn in its right part, and a margin of background
    // follows it: ink in the last columns means the word runs past the edge.
    constexpr int Margin = 4;
    int lastInkColumn = -1;
    for (int x = 0; x < shown.width(); ++x)
        for (int y = 0; y < shown.height(); ++y)
            if (IsInk(shown.pixel(x, y)))
                lastInkColumn = x;
    EXPECT_GT(lastInkColumn, shown.width() / 2) << "the word is missing";
    EXPECT_LT(lastInkColumn, shown.width() - Margin) << "the word touches the right edge";
}
