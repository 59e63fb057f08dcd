#pragma once
// What the SRAM and external-flash sub-tabs share: the single-device page's
// one-operation guard as they see it, and the reading of typed addresses.
#include <QLabel>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <functional>

// The page's guard. A sub-tab takes it before it touches the chip and gives
// it back when its job has ended, so neither the page nor the other sub-tab
// reaches the chip meanwhile. Empty functions: the tab stands alone.
struct OperationGuard {
    std::function<bool()> tryTake;
    std::function<void()> release;
    // Called with a failed job's text while the guard is still held: when the
    // line has gone away the page ends its connection and says so (releasing
    // the guard); true then, and the tab shows nothing of its own.
    std::function<bool(const QString& failure)> endIfLineLost;
};

namespace subtab {

// A caption beside its value ("Time Cost" and the elapsed time): the caption
// as wide as its text in the font in use, the value a space after it.
inline void placeAfterCaption(QLabel* caption, QWidget* value)
{
    const QFontMetrics metrics = caption->fontMetrics();
    const int width = std::max(caption->width(), metrics.horizontalAdvance(caption->text()) + 2);
    caption->setMaximumWidth(std::max(caption->maximumWidth(), width));
    caption->resize(width, caption->height());
    const int x = caption->x() + width + metrics.horizontalAdvance(QLatin1Char(' '));
    if (value->x() < x)
        value->move(x, value->y());
}

// Refusal of a request while another operation uses the chip.
inline QString busyText()
{
    return QStringLiteral("Another operation is running, please wait until it has finished!");
}

// A typed address: blanks around it, an optional "0x", then one to eight
// hexadecimal digits. Anything else is no address.
inline bool parseHexAddress(const QString& text, uint32_t* out)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    if (t.isEmpty() || t.size() > 8)
        return false;
    for (const QChar c : t) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    bool ok = false;
    const uint v = t.toUInt(&ok, 16);
    if (ok && out)
        *out = uint32_t(v);
    return ok;
}

// "0x" and eight upper-case hexadecimal digits.
inline QString hex8(uint32_t v)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace subtab
