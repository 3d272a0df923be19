#pragma once
// Song-import records the way the program hands them over: texts are
// reference-counted UTF-16 strings (reference count, length, the code units, a
// zero), the empty text is a null reference.
#include <zant/SongImport.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

// Owns the strings a record points to; they live as long as the pool.
class TTextPool
{
public:
    // A text whose header tells its true length; null for the empty text.
    TZantText Add(std::u16string_view Text)
    {
        return Text.empty() ? nullptr : AddRaw(Text, int32_t(Text.size()));
    }
    // A text whose header says HeaderLength whatever the units hold.
    TZantText AddRaw(std::u16string_view Units, int32_t HeaderLength, int32_t RefCount = 1)
    {
        const size_t bytes = sizeof(TZantTextHeader) + (Units.size() + 1) * sizeof(char16_t);
        auto &block = FBlocks.emplace_back(new uint64_t[(bytes + 7) / 8]());
        const TZantTextHeader header{RefCount, HeaderLength};
        std::memcpy(block.get(), &header, sizeof header);
        char16_t *text = reinterpret_cast<char16_t *>(reinterpret_cast<unsigned char *>(block.get()) + sizeof header);
        std::memcpy(text, Units.data(), Units.size() * sizeof(char16_t));
        return text;
    }
    static TZantTextHeader HeaderOf(TZantText Text)
    {
        TZantTextHeader header;
        std::memcpy(&header, reinterpret_cast<const unsigned char *>(Text) - sizeof header, sizeof header);
        return header;
    }

private:
    std::deque<std::unique_ptr<uint64_t[]>> FBlocks;
};

// A song as a test writes it; Build turns it into the record.
struct TTestSong
{
    int32_t SongID = 0;
    std::u16string SongNumber;
    std::u16string SongName = u"青花瓷";
    std::u16string FilePath = u"/songs/青花瓷.mkv";
    std::u16string SingerName = u"周杰伦";
    std::u16string PYCode = u"QHC";
    int32_t CharsCount = 3;
    int32_t StrokesNumber = 0;
    int32_t LanguageID = 0;
    std::u16string LanguageName;
    int32_t TypeID = 0;
    std::u16string TypeName;
    std::u16string SongTag, MtvStyle, MusicStyle;
    double PublishDate = 45000.0; // 2023-03-15
    int32_t Track = 1;
    int32_t Sound = 2;
    std::u16string MediaType;
    int32_t FileSize = 0;
    std::u16string Special;
    bool IsNew = false;
    int32_t DemandTimes = 0;

    TZantSongInfo_V1 Build(TTextPool &Pool) const
    {
        TZantSongInfo_V1 info;
        std::memset(&info, 0, sizeof info); // filler bytes 0, as the program sends them
        info.SongID = SongID;
        info.SongNumber = Pool.Add(SongNumber);
        info.SongName = Pool.Add(SongName);
        info.FilePath = Pool.Add(FilePath);
        info.SingerName = Pool.Add(SingerName);
        info.PYCode = Pool.Add(PYCode);
        info.CharsCount = CharsCount;
        info.StrokesNumber = StrokesNumber;
        info.LanguageID = LanguageID;
        info.LanguageName = Pool.Add(LanguageName);
        info.TypeID = TypeID;
        info.TypeName = Pool.Add(TypeName);
        info.SongTag = Pool.Add(SongTag);
        info.MtvStyle = Pool.Add(MtvStyle);
        info.MusicStyle = Pool.Add(MusicStyle);
        info.PublishDate = PublishDate;
        info.Track = Track;
        info.Sound = Sound;
        info.MediaType = Pool.Add(MediaType);
        info.FileSize = FileSize;
        info.Special = Pool.Add(Special);
        info.IsNew = IsNew ? 1 : 0;
        info.DemandTimes = DemandTimes;
        return info;
    }
};
