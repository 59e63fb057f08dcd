#include "operations/AESEncrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

void AESEncrypt::counterBlock(const uchar* nonce, uint unitAddress, uchar block[16])
{
    for (int i = 0; i < kNonceSize; ++i)
        block[i] = nonce[kNonceSize - 1 - i];
    // Only the low 20 bits of the unit index count: the counter repeats every 16 MB.
    const uint32_t v = (unitAddress >> 4) & 0xFFFFFu;
    block[12] = uchar(v >> 24);
    block[13] = uchar(v >> 16);
    block[14] = uchar(v >> 8);
    block[15] = uchar(v);
}

namespace {

// One unit through a fresh context, so no counter state carries over.
bool cryptUnit(const uchar* cipherKey, const uchar* counter, const uchar* in, uchar* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, cipherKey, counter) == 1;
    int produced = 0;
    if (ok)
        ok = EVP_EncryptUpdate(ctx, out, &produced, in, AESEncrypt::kUnit) == 1 && produced == AESEncrypt::kUnit;
    int tail = 0;
    if (ok)
        ok = EVP_EncryptFinal_ex(ctx, out + produced, &tail) == 1 && tail == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

int AESEncrypt::encrypt(const uchar* data, int length, const uchar* key, const uchar* nonce, uint startAddress,
                        uchar* out)
{
    if (!data || !out || !key || !nonce || length < kUnit)
        return 0;

    uchar cipherKey[kKeySize];
    std::reverse_copy(key, key + kKeySize, cipherKey);

    const int units = length / kUnit;
    int produced = 0;
    for (int i = 0; i < units; ++i) {
        // The cipher works on each unit's bytes in reverse order; the input is
        // reversed into a scratch unit so a distinct data buffer stays intact.
        uchar plain[kUnit];
        std::reverse_copy(data + i * kUnit, data + (i + 1) * kUnit, plain);
        uchar counter[16];
        counterBlock(nonce, startAddress + uint(i) * kUnit, counter);
        uchar cipher[kUnit];
        if (!cryptUnit(cipherKey, counter, plain, cipher)) {
            OPENSSL_cleanse(plain, sizeof plain);
            break;
        }
        std::reverse_copy(cipher, cipher + kUnit, out + i * kUnit);
        OPENSSL_cleanse(plain, sizeof plain);
        produced += kUnit;
    }
    OPENSSL_cleanse(cipherKey, sizeof cipherKey);
    return produced;
}
