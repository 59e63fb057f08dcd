#include "regmodel/RegisterInfoOTP.h"

#include "regmodel/XmlText.h"

#include <tinyxml2.h>

using namespace RegNumber;
using tinyxml2::XMLElement;

RegisterInfoOTP::RegisterInfoOTP(RegisterInfo* inner, QObject* parent) : RegisterInfoDecorator(inner, parent) {}

RegisterInfoOTP::RegisterInfoOTP(RegisterInfo* inner, McuParams params, QObject* parent)
    : RegisterInfoDecorator(inner, parent)
{
    copyMcuParamsFrom(params);
}

RegisterInfoOTP::~RegisterInfoOTP() = default;

void RegisterInfoOTP::parseXml(XMLElement* root)
{
    if (!root)
        return;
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
    copyMcuParamsFrom(params);
    return 1;
}

void RegisterInfoOTP::readOTPBlockRanges(XMLElement* container)
{
    if (!container)
        return;
    for (XMLElement* e = container->FirstChildElement(); e; e = e->NextSiblingElement()) {
        OTPBlockRange range;
        range.baseAddress = hexU32(XmlText::attribute(e, "baseAddress"));
        range.length = decU32(XmlText::attribute(e, "length"));
        insertOTPBlockRange(range.baseAddress, range);
    }
}

void RegisterInfoOTP::readOTPBlock(XMLElement* otpBytes)
{
    XMLElement* b = otpBytes ? otpBytes->FirstChildElement() : nullptr;
    if (!b)
        return;
    OTPBlockInfo block;
    clearOTPBlock(block);
    block.name = XmlText::child(b, "name");
    block.displayName = XmlText::child(b, "displayName");
    block.minProgrammeWidth = hexU32(XmlText::child(b, "minProgrammeWidth"));
    block.maxProgrammeWidth = hexU32(XmlText::child(b, "maxProgrammeWidth"));
    if (b->FirstChildElement("eccsupport"))
        block.eccsupport = XmlText::child(b, "eccsupport");
    block.lockBaseAddress = hexU32(XmlText::child(b, "lockBaseAddress"));
    block.BlockCnt = hexU32(XmlText::child(b, "BlockCnt"));
    block.baseAddress = hexU32(XmlText::child(b, "baseAddress"));
    block.endAddress = hexU32(XmlText::child(b, "endAddress"));
    if (XMLElement* fields = b->FirstChildElement("fields")) {
        for (XMLElement* f = fields->FirstChildElement(); f; f = f->NextSiblingElement()) {
            OTPFieldInfo field;
            clearOTPField(field);
            field.LockType = XmlText::attribute(f->FirstChildElement("name"), "LockType");
            if (field.LockType.isEmpty())
                field.LockType = QStringLiteral("WriteLock");
            field.name = XmlText::child(f, "name");
            field.displayName = XmlText::child(f, "displayName");
            field.baseAddress = hexU32(XmlText::child(f, "baseAddress"));
            field.endAddress = hexU32(XmlText::child(f, "endAddress"));
            field.ifHasLockArea = hexU32(XmlText::child(f, "ifHasLockArea"));
            field.size = hexU32(XmlText::child(f, "size"));
            field.lockOffset = hexU32(XmlText::child(f, "lockOffset"));
            field.lockbitWidth = hexU32(XmlText::child(f, "lockbitWidth"));
            field.LockVal = hexU32(XmlText::child(f, "LockVal"));
            field.blockName = block.name;
            field.locked = 0;
            block.fields.append(field);
        }
    }
    if (!checkOTPBlock(block))
        return;
    insertOTPBlock(block.baseAddress, block);
    insertOTPBlockByName(block.name, block);
}
