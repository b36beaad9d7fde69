// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// mac_to_hex on arbitrary text; whatever it accepts must come back the same
// through hex_to_mac.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datautil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = '\0';
    uint8_t mac[MAC_ADDR_LEN];
    if (mac_to_hex(text, mac) == 0) {
        char back[MAC_TEXT_SIZE];
        if (hex_to_mac(back, sizeof back, mac) != 0 || std::strlen(back) != 17)
            std::abort();
        uint8_t again[MAC_ADDR_LEN];
        if (mac_to_hex(back, again) != 0 || std::memcmp(mac, again, sizeof mac) != 0)
            std::abort();
    }
    std::free(text);
    return 0;
}
