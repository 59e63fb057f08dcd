#pragma once
// Small readers over tinyxml2 elements used by the description parsers.
#include <QString>
#include <tinyxml2.h>

namespace XmlText {

// Text of the child element named name; empty when there is none.
inline QString child(const tinyxml2::XMLElement* element, const char* name)
{
    if (!element)
        return QString();
    const tinyxml2::XMLElement* c = element->FirstChildElement(name);
    if (!c || !c->GetText())
        return QString();
    return QString::fromUtf8(c->GetText());
}

// Value of an attribute; empty when it is missing.
inline QString attribute(const tinyxml2::XMLElement* element, const char* name)
{
    if (!element)
        return QString();
    const char* v = element->Attribute(name);
    return v ? QString::fromUtf8(v) : QString();
}

inline QString tag(const tinyxml2::XMLElement* element)
{
    return element && element->Name() ? QString::fromUtf8(element->Name()) : QString();
}

// Whether a value of a data file must be there. A required value that is
// missing, empty or negative would read as 0 or nothing and describe another
// chip, so it is a fault like a number that is not a number.
enum class Need { Optional, Required };
enum class Kind { Text, Hex, Dec, DecU32 };

// "attribute "name" of <tag> on line n": where a fault stands.
QString attributeWhere(const tinyxml2::XMLElement* element, const char* name);

// What is wrong with one value of a data file, named by what (its element or
// attribute and line); empty when it can be used. text is null when the value
// is missing. Hex and DecU32 are unsigned 32-bit, Dec signed 32-bit; white
// space around a number is ignored and hexadecimal takes a leading "0x".
QString valueFault(const QString* text, Kind kind, Need need, const QString& what);

// The same for an attribute of element.
QString attributeFault(const tinyxml2::XMLElement* element, const char* name, Kind kind, Need need);

} // namespace XmlText
