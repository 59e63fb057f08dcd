#pragma once
// AES-128-CTR image encryption whose counter follows the flash address, so
// every 16-byte unit can be decrypted on its own.
#include <QObject>
#include <cstdint>

class AESEncrypt : public QObject {
    Q_OBJECT
public:
    explicit AESEncrypt(QObject* parent = nullptr) : QObject(parent) {}

    static constexpr int kKeySize = 16;
    static constexpr int kNonceSize = 12;
    static constexpr int kUnit = 16;

    // Encrypts (or decrypts: counter mode is its own inverse) the complete
    // 16-byte units of data into out, which may be data itself; trailing bytes
    // beyond the last whole unit are left as they are. startAddress is the
    // flash address of data[0]. Returns the bytes produced: 16 per unit, fewer
    // when the cipher failed (processing stops at the failing unit).
    int encrypt(const uchar* data, int length, const uchar* key, const uchar* nonce, uint startAddress,
                uchar* out);

    // Initial counter block of the unit at the given address.
    static void counterBlock(const uchar* nonce, uint unitAddress, uchar block[16]);
};
