/*
 * Lanemap: where the online song service is. The program links libLanemap.so
 * when it is loaded and asks it, without arguments:
 *
 *   GetProtocolUrls      the portal addresses, separated by ";" or ","; their
 *                        order is the first failover order
 *   GetDetectUrlDefault  the address of the detect page
 *   GetCookieDomain      the address under which the session cookie is kept
 *   GetRepeatCount       how many exchanges to try on one portal before moving on
 *
 * The texts are zero-terminated UTF-16, owned by the library and valid for the
 * life of the process; callers copy them at once. All four may be called from
 * any thread.
 *
 * The values come from "lanemap.ini" in the program folder (the folder of the
 * running executable, or ZANT_PROGRAM_DIR when set), section [Lanemap], keys
 * ProtocolUrls, DetectUrl, CookieDomain and RepeatCount; a missing file or key
 * gives the built-in default for the demo service. The file is read again
 * whenever its content (or the program folder) has changed since the last call, so a
 * test can point the library at a new service without a new process.
 */
#ifndef ZANT_LANEMAP_H
#define ZANT_LANEMAP_H

#include <stdint.h>

#ifdef __cplusplus
typedef char16_t TLanemapChar;
extern "C" {
#else
#include <uchar.h>
typedef char16_t TLanemapChar;
#endif

const TLanemapChar *GetProtocolUrls(void);
const TLanemapChar *GetDetectUrlDefault(void);
const TLanemapChar *GetCookieDomain(void);
int32_t GetRepeatCount(void);

#ifdef __cplusplus
}
#endif

#endif
