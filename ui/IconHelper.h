#pragma once
// The process-wide icon font (Font Awesome, embedded) that draws the glyphs
// of the title bars.
#include <QChar>
#include <QFont>
#include <QObject>
#include <atomic>

class QAbstractButton;
class QLabel;

class IconHelper : public QObject {
    Q_OBJECT
public:
    // Safe from any thread; exactly one helper is ever created.
    static IconHelper* Instance();

    void SetIcon(QLabel* label, QChar glyph, int pointSize);
    void SetIcon(QAbstractButton* button, QChar glyph, int pointSize);

    // Empty when the embedded font could not be registered.
    QString fontFamily() const { return m_family; }

    ~IconHelper() override;

private:
    IconHelper();

    QFont m_iconFont;
    QString m_family;
    static std::atomic<IconHelper*> s_instance;
};
