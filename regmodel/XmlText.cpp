/*
 * Checks single values of a description file and words the fault, with an empty string meaning the
 * value can be used. attributeFault fetches the attribute and passes a null text when it is
 * absent; valueFault tests for presence, then form, then sign, and stops at the first fault;
 * attributeWhere supplies the place that the message names.
 */
#include "regmodel/XmlText.h"

#include "regmodel/RegisterInfo.h"

namespace XmlText {

QString attributeWhere(const tinyxml2::XMLElement* element, const char* name)
{
    return QStringLiteral("attribute \"%1\" of <%2> on line %3")
        .arg(QString::fromLatin1(name), tag(element))
        .arg(element ? element->GetLineNum() : 0);
}

QString valueFault(const QString* text, Kind kind, Need need, const QString& what)
{
    const bool required = need == Need::Required;
    if (!text)
        return required ? what + QStringLiteral(" is missing") : QString();
    if (kind == Kind::Text)
        return required && text->trimmed().isEmpty() ? what + QStringLiteral(" is empty") : QString();
    const bool number = kind == Kind::Hex ? RegNumber::isHexU32(*text)
                        : kind == Kind::Dec ? RegNumber::isDecS32(*text)
                                            : RegNumber::isDecU32(*text);
    if (!number)
        return QStringLiteral("%1 is not a %2 number: \"%3\"")
            .arg(what, kind == Kind::Hex ? QStringLiteral("hexadecimal") : QStringLiteral("decimal"), *text);
    // Only Dec can get here with a minus sign, since Hex and DecU32 have been checked as unsigned.
    // An optional Dec of -1 is accepted.
    if (required && kind == Kind::Dec && RegNumber::decS32(*text) < 0)
        return QStringLiteral("%1 is negative: \"%2\"").arg(what, *text);
    return QString();
}

QString attributeFault(const tinyxml2::XMLElement* element, const char* name, Kind kind, Need need)
{
    const char* raw = element ? element->Attribute(name) : nullptr;
    const QString text = raw ? QString::fromUtf8(raw) : QString();
    return valueFault(raw ? &text : nullptr, kind, need, attributeWhere(element, name));
}

} // namespace XmlText
