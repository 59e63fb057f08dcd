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

} // namespace XmlText
