/*
 * Adds the OTP part of a description to a wrapped register model. After the inner model has parsed
 * its share, the ranges and then the blocks with their fields are read from the elements that
 * follow the root, and are stored in the inner model through the inherited insert methods. Numbers
 * are checked as they are read, and a block is stored only once it is complete and has passed its
 * check.
 */
#include "regmodel/RegisterInfoOTP.h"

#include "regmodel/XmlText.h"

#include <tinyxml2.h>

using namespace RegNumber;
using tinyxml2::XMLElement;

RegisterInfoOTP::RegisterInfoOTP(RegisterInfo* inner, QObject* parent) : RegisterInfoDecorator(inner, parent) {}

RegisterInfoOTP::RegisterInfoOTP(RegisterInfo* inner, McuParams params, QObject* parent)
    : RegisterInfoDecorator(inner, parent)
{
    // Runs after the base constructor has taken over the inner model's parameters, so params
    // replaces them in both models.
    copyMcuParamsFrom(params);
}

RegisterInfoOTP::~RegisterInfoOTP() = default;

void RegisterInfoOTP::parseXml(XMLElement* root)
{
    if (!root)
        return;
    // A reload must not mix the blocks of two descriptions. Clearing comes before the inner parse,
    // so that nothing that parse may store is lost.
    clearOTPBlockRanges();
    clearOTPBlocks();
    clearOTPBlocksByName();
    RegisterInfoDecorator::parseXml(root);
    readOTPBlockRanges(root->NextSiblingElement("OTPBytesBlocks"));
    for (XMLElement* e = root->NextSiblingElement("OTPBytes"); e; e = e->NextSiblingElement("OTPBytes"))
        readOTPBlock(e);
    setRegionType(2);
}

quint8 RegisterInfoOTP::selectArchitecture(OPBMap optionBytes)
{
    return inner()->selectArchitecture(optionBytes);
}

void RegisterInfoOTP::updateProtectAreas()
{
    inner()->updateProtectAreas();
}

int RegisterInfoOTP::setMcuParams(McuParams params)
{
    // Unlike the inherited version, this also updates the wrapper's own copy; it does not call the
    // inner model's setMcuParams and always reports success.
    copyMcuParamsFrom(params);
    return 1;
}

void RegisterInfoOTP::readOTPBlockRanges(XMLElement* container)
{
    if (!container)
        return;
    for (XMLElement* e = container->FirstChildElement(); e; e = e->NextSiblingElement()) {
        OTPBlockRange range;
        range.baseAddress = hexAttribute(e, "baseAddress");
        // The length is decimal while the address is hexadecimal: the text 200 means 200 as a
        // length but 512 as an address.
        range.length = decAttributeU32(e, "length");
        insertOTPBlockRange(range.baseAddress, range);
    }
}

void RegisterInfoOTP::readOTPBlock(XMLElement* otpBytes)
{
    // Only the first child of the element is read as a block; an empty element adds nothing.
    XMLElement* b = otpBytes ? otpBytes->FirstChildElement() : nullptr;
    if (!b)
        return;
    OTPBlockInfo block;
    clearOTPBlock(block);
    // A number element holding something else would read as 0.
    const auto hexChild = [this](XMLElement* e, const char* name, const QString& where) {
        const QString text = XmlText::child(e, name);
        checkText(text, QStringLiteral("<%1> of %2").arg(QString::fromLatin1(name), where), XmlText::Kind::Hex);
        return hexU32(text);
    };
    block.name = XmlText::child(b, "name");
    block.displayName = XmlText::child(b, "displayName");
    const QString blockWhere = QStringLiteral("OTP block %1 (line %2)").arg(block.name).arg(b->GetLineNum());
    block.minProgrammeWidth = hexChild(b, "minProgrammeWidth", blockWhere);
    block.maxProgrammeWidth = hexChild(b, "maxProgrammeWidth", blockWhere);
    // A missing element leaves the value set by clearOTPBlock, which an unguarded read would
    // overwrite.
    if (b->FirstChildElement("eccsupport"))
        block.eccsupport = XmlText::child(b, "eccsupport");
    block.lockBaseAddress = hexChild(b, "lockBaseAddress", blockWhere);
    block.BlockCnt = hexChild(b, "BlockCnt", blockWhere);
    block.baseAddress = hexChild(b, "baseAddress", blockWhere);
    block.endAddress = hexChild(b, "endAddress", blockWhere);
    if (XMLElement* fields = b->FirstChildElement("fields")) {
        for (XMLElement* f = fields->FirstChildElement(); f; f = f->NextSiblingElement()) {
            OTPFieldInfo field;
            clearOTPField(field);
            field.LockType = XmlText::attribute(f->FirstChildElement("name"), "LockType");
            if (field.LockType.isEmpty())
                field.LockType = QStringLiteral("WriteLock");
            field.name = XmlText::child(f, "name");
            field.displayName = XmlText::child(f, "displayName");
            const QString where = QStringLiteral("OTP field %1 (line %2)").arg(field.name).arg(f->GetLineNum());
            field.baseAddress = hexChild(f, "baseAddress", where);
            field.endAddress = hexChild(f, "endAddress", where);
            field.ifHasLockArea = hexChild(f, "ifHasLockArea", where);
            field.size = hexChild(f, "size", where);
            field.lockOffset = hexChild(f, "lockOffset", where);
            field.lockbitWidth = hexChild(f, "lockbitWidth", where);
            field.LockVal = hexChild(f, "LockVal", where);
            // Lets a field be traced back to its block when it is handled apart from it.
            field.blockName = block.name;
            field.locked = 0;
            block.fields.append(field);
        }
    }
    // A rejected block enters neither map, so look-ups by address and by name agree.
    if (!checkOTPBlock(block))
        return;
    insertOTPBlock(block.baseAddress, block);
    insertOTPBlockByName(block.name, block);
}
