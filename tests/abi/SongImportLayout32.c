/* The song-import records as the venue's 32-bit import tools lay them out.
 * Nothing runs: ctest compiles this file for 32-bit x86 (-m32 -fsyntax-only),
 * once as C and once as C++, and a layout that drifts fails to compile. */
#include <stddef.h>
#include <zant/SongImport.h>

#ifdef __cplusplus
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert; the macro lets the same
   checks compile as either. */
#define LAYOUT_ASSERT(Condition, Message) static_assert(Condition, Message)
#else
#define LAYOUT_ASSERT(Condition, Message) _Static_assert(Condition, Message)
#endif

/* The arguments are also turned into the message, so a failure names its field:
   "TVodSoft.FactoryName must be at 4". */
#define AT(Type, Field, Offset) \
    LAYOUT_ASSERT(offsetof(Type, Field) == (Offset), #Type "." #Field " must be at " #Offset)

/* The offsets below assume four-byte pointers; this check names the cause when the -m32 flag is
   missing. */
LAYOUT_ASSERT(sizeof(void *) == 4, "compile this check for 32-bit x86 (-m32)");
LAYOUT_ASSERT(sizeof(TZantText) == 4, "a text reference is a 32-bit pointer");

AT(TVodSoft, FactoryCode, 0);
AT(TVodSoft, FactoryName, 4);
AT(TVodSoft, VersionCode, 8);
AT(TVodSoft, VersionName, 12);
LAYOUT_ASSERT(sizeof(TVodSoft) == 16, "TVodSoft is 16 bytes");

AT(TZantSongInfo_V1, SongID, 0);
AT(TZantSongInfo_V1, SongNumber, 4);
AT(TZantSongInfo_V1, SongName, 8);
AT(TZantSongInfo_V1, FilePath, 12);
AT(TZantSongInfo_V1, SingerName, 16);
AT(TZantSongInfo_V1, PYCode, 20);
AT(TZantSongInfo_V1, CharsCount, 24);
AT(TZantSongInfo_V1, StrokesNumber, 28);
AT(TZantSongInfo_V1, LanguageID, 32);
AT(TZantSongInfo_V1, LanguageName, 36);
AT(TZantSongInfo_V1, TypeID, 40);
AT(TZantSongInfo_V1, TypeName, 44);
AT(TZantSongInfo_V1, SongTag, 48);
AT(TZantSongInfo_V1, MtvStyle, 52);
AT(TZantSongInfo_V1, MusicStyle, 56);
/* A four-byte MusicStyle at 56 ends at 60, so four bytes of padding precede this double. The usual
   32-bit Linux rules align a double in a struct to only four bytes, so the header itself has to
   secure offset 64. */
AT(TZantSongInfo_V1, PublishDate, 64);
AT(TZantSongInfo_V1, Track, 72);
AT(TZantSongInfo_V1, Sound, 76);
AT(TZantSongInfo_V1, MediaType, 80);
AT(TZantSongInfo_V1, FileSize, 84);
AT(TZantSongInfo_V1, Special, 88);
AT(TZantSongInfo_V1, IsNew, 92);
AT(TZantSongInfo_V1, DemandTimes, 96);
LAYOUT_ASSERT(sizeof(((TZantSongInfo_V1 *)0)->PublishDate) == 8, "PublishDate is a 64-bit double");
LAYOUT_ASSERT(sizeof(((TZantSongInfo_V1 *)0)->IsNew) == 1, "IsNew is one byte");
/* With a four-byte DemandTimes the fields end at 100; rounding up to a multiple of eight gives
   104, the step between records in an array. */
LAYOUT_ASSERT(sizeof(TZantSongInfo_V1) == 104, "TZantSongInfo_V1 is 104 bytes");

AT(TZantTextHeader, RefCount, 0);
AT(TZantTextHeader, Length, 4);
/* Seen from the text pointer, Length lies at -4 and RefCount at -8. */
LAYOUT_ASSERT(sizeof(TZantTextHeader) == 8, "the text header is the 8 bytes before the first code unit");
