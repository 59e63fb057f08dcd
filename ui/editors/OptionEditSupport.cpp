/*
 * Turns typed hexadecimal into numbers, derives complement names, masks values to a width and
 * loads storage models from XML into nested maps. The functions share no state and can be called
 * in any order. The two that can fail return false, the loader with an optional error text. The
 * loader empties its result first, so a failed load never leaves older models behind.
 */
#include "ui/editors/OptionEditSupport.h"

#include <tinyxml2.h>

namespace OptionEdit {

bool parseHex(const QString& text, quint32* value)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    // Digits are counted, not the value, so nine digits such as "000000001" are refused.
    if (t.isEmpty() || t.size() > 8)
        return false;
    // Checked by hand because toUInt in base 16 would itself accept a sign or another prefix:
    // "0x0x12" arrives here as "0x12" and fails at the x.
    for (const QChar c : t) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    bool ok = false;
    const quint32 v = t.toUInt(&ok, 16);
    if (!ok)
        return false;
    if (value)
        *value = v;
    return true;
}

QString complementName(const QString& name)
{
    const int bracket = name.indexOf(QLatin1Char('['));
    if (bracket < 0)
        return name + QStringLiteral("_N");
    return name.left(bracket) + QStringLiteral("_N") + name.mid(bracket);
}

quint32 lowBits(quint32 value, int width)
{
    if (width >= 32)
        return value;
    if (width <= 0)
        return 0;
    // Width 5 gives the mask 0x1F. Width 32 has returned above, since shifting a 32-bit value by
    // 32 is undefined.
    return value & ((quint32(1) << width) - 1u);
}

namespace {

QString attribute(const tinyxml2::XMLElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    return v ? QString::fromUtf8(v) : QString();
}

} // namespace

bool loadStorageModels(const QString& path, StorageModels* out, QString* error)
{
    *out = StorageModels();
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const QByteArray local = path.toLocal8Bit();
    if (doc.LoadFile(local.constData()) != tinyxml2::XML_SUCCESS) {
        if (error)
            *error = QString::fromUtf8(doc.ErrorStr() ? doc.ErrorStr() : "cannot load");
        return false;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) {
        if (error)
            *error = QStringLiteral("no root element");
        return false;
    }
    bool ok = false;
    // A missing, non-numeric or non-positive count still is a successful load, with no models.
    const int num = attribute(root, "Num").trimmed().toInt(&ok, 10);
    if (!ok || num <= 0)
        return true;
    // Never more models than the document holds, whatever "Num" says.
    int read = 0;
    for (const tinyxml2::XMLElement* m = root->FirstChildElement(); m && read < num;
         m = m->NextSiblingElement(), ++read) {
        const QString name = attribute(m, "Model");
        if (out->current.isEmpty())
            out->current = name;
        StorageEntries entries;
        for (const tinyxml2::XMLElement* e = m->FirstChildElement(); e; e = e->NextSiblingElement())
            entries.insert(QString::fromUtf8(e->Name()), qMakePair(attribute(e, "Field"), attribute(e, "Value")));
        // A repeated model name replaces the earlier entries.
        out->models.insert(name, entries);
    }
    return true;
}

} // namespace OptionEdit
