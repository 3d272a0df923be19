/*
 * The version block a binary of ours carries: an ELF section ".zant_version"
 * holding a magic text, then key, NUL, value, NUL pairs, like the string table
 * of a Windows version resource. Declare it once in one source of the binary:
 *   ZANT_VERSION_BLOCK("CompanyName\0Zant\0FileVersion\0" "3.0.3.0\0");
 */
#ifndef ZANT_VERSION_MARK_H
#define ZANT_VERSION_MARK_H

#define ZANT_VERSION_SECTION ".zant_version"
#define ZANT_VERSION_MAGIC "ZANTVER1"

#ifdef __cplusplus
#define ZANT_VERSION_LINKAGE extern "C"
#else
#define ZANT_VERSION_LINKAGE
#endif

#define ZANT_VERSION_BLOCK(pairs)                                                              \
    ZANT_VERSION_LINKAGE __attribute__((used, section(ZANT_VERSION_SECTION)))                  \
    const char zant_version_block[] = ZANT_VERSION_MAGIC "\0" pairs "\0"

#endif
