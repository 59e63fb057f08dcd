/*
 * Keeps two byte arrays that stand for external flash, and serves reads, programming and sector
 * erases on them by bus address. An address resolves only after configure has stored a record for
 * its window, and setSize takes that configuration away again. The address-based calls go through
 * locate, which yields an array index and an offset, while peek and poke skip it and work without
 * a configuration. A single mutex guards the state, so one thread can inspect the flash while
 * another serves it.
 */
#include "tools/simchip/SimOspiFlash.h"

#include <algorithm>
#include <cstring>

SimOspiFlash::SimOspiFlash(uint32_t size) : size_(size)
{
    flash_[0].assign(size, 0xFF);
    flash_[1].assign(size, 0xFF);
}

void SimOspiFlash::setSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The cap of 256 MB is the span of one window, because the top four address bits alone select
    // the window.
    size_ = std::min<uint32_t>(size, 0x10000000u);
    for (int i = 0; i < 2; ++i) {
        flash_[i].assign(size_, 0xFF);
        config_[i].clear();
    }
    pins_.clear();
    erased_ = 0;
}

bool SimOspiFlash::inWindows(uint32_t address)
{
    return (address >> 28) == (kWindow0 >> 28) || (address >> 28) == (kWindow1 >> 28);
}

// The caller must hold mutex_. For example, 0x70001004 gives index 1 and offset 0x1004.
bool SimOspiFlash::locate(uint32_t address, size_t length, int* index, uint32_t* offset) const
{
    int i;
    if ((address >> 28) == (kWindow0 >> 28))
        i = 0;
    else if ((address >> 28) == (kWindow1 >> 28))
        i = 1;
    else
        return false;
    const uint32_t off = address - (i == 0 ? kWindow0 : kWindow1);
    // The sum is taken in 64 bits so that a large offset plus length cannot wrap round and pass.
    // An access that ends exactly at size_ is accepted.
    if (config_[i].empty() || uint64_t(off) + length > size_)
        return false;
    *index = i;
    *offset = off;
    return true;
}

bool SimOspiFlash::configure(const uint8_t record[3])
{
    // Checked before it serves as an array index.
    if (record[2] > 1)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    config_[record[2]].assign(record, record + 3);
    return true;
}

void SimOspiFlash::addPin(const uint8_t record[5])
{
    std::lock_guard<std::mutex> lock(mutex_);
    pins_.emplace_back(record, record + 5);
}

bool SimOspiFlash::eraseSector(uint32_t address, uint32_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int w;
    uint32_t off;
    if (!locate(address, 1, &w, &off) || off / kSector != index)
        return false;
    const uint32_t start = index * kSector;
    // The last sector is shorter when size_ is no multiple of 4096: with 10000 bytes, sector 2 has
    // 1808.
    const uint32_t n = std::min(kSector, size_ - start);
    std::fill(flash_[w].begin() + start, flash_[w].begin() + start + n, uint8_t(0xFF));
    ++erased_;
    return true;
}

bool SimOspiFlash::read(uint32_t address, uint8_t* out, size_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int w;
    uint32_t off;
    if (!locate(address, length, &w, &off))
        return false;
    std::memcpy(out, flash_[w].data() + off, length);
    return true;
}

bool SimOspiFlash::write(uint32_t address, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int w;
    uint32_t off;
    if (!locate(address, length, &w, &off))
        return false;
    // Programming 0xF0 over 0x3C leaves 0x30.
    for (size_t i = 0; i < length; ++i)
        flash_[w][off + i] &= data[i];
    return true;
}

bool SimOspiFlash::configured(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && index < 2 && !config_[index].empty();
}

std::vector<uint8_t> SimOspiFlash::configRecord(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && index < 2 ? config_[index] : std::vector<uint8_t>();
}

std::vector<std::vector<uint8_t>> SimOspiFlash::pins() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pins_;
}

std::vector<uint8_t> SimOspiFlash::peek(int index, uint32_t offset, size_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index > 1 || uint64_t(offset) + length > size_)
        return {};
    return std::vector<uint8_t>(flash_[index].begin() + offset, flash_[index].begin() + offset + length);
}

void SimOspiFlash::poke(int index, uint32_t offset, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index > 1 || uint64_t(offset) + data.size() > size_)
        return;
    // Unlike write, this can also turn zero bits back into ones.
    std::copy(data.begin(), data.end(), flash_[index].begin() + offset);
}

int SimOspiFlash::sectorsErased() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return erased_;
}
