#include "SongProbe.h"

#include "FileDigest.h"

#include <QFileInfo>

#include <QFile>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

namespace {

// How much of the head the container is recognised from: what libavformat
// itself reads at most when it probes.
constexpr int ProbeBytes = 1 << 20;
// The heads looked at before all of it, as libavformat opens a file it was
// not told the format of: a recognition above AVPROBE_SCORE_RETRY in a short
// head is taken as it is (a player takes it too). Each look scans the whole
// head with every demuxer's prober (about 24 ms for 1 MB), so a real song is
// recognised from its first kilobytes.
constexpr int ShortHeads[] = {2048, 32768};
// Transport stream packets in a row that make a transport stream likely.
constexpr int TsPacketsInARow = 8;
constexpr int TsPacketSize = 188;
// A recognition below this is a guess (random bytes can look like a stream of
// MPEG audio frames to a lenient prober): such a file is not judged.
constexpr int MinimumScore = AVPROBE_SCORE_MAX / 4;
// Packets read at most while looking for one decoded frame (a GOP of a few
// seconds at 25 frames and its audio).
constexpr int MaxPackets = 600;

void QuietLibav()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct TFormatCloser
{
    void operator()(AVFormatContext *Context) const { avformat_close_input(&Context); }
};
struct TCodecFreer
{
    void operator()(AVCodecContext *Context) const { avcodec_free_context(&Context); }
};
struct TPacketFreer
{
    void operator()(AVPacket *Packet) const { av_packet_free(&Packet); }
};
struct TFrameFreer
{
    void operator()(AVFrame *Frame) const { av_frame_free(&Frame); }
};

// Whether the head holds, anywhere, what the MPEG streams begin their units
// with: a start code of the systems or video layer (00 00 01 and a code of
// 0xB0 or above: packs, system headers, sequence headers, video and audio
// packets) or a transport stream's sync byte every 188 bytes several times
// over. Of the song containers only these streams can be found behind a
// damaged or foreign head (the others are known by their first bytes, or
// not at all), so content that holds neither is left unjudged without the
// look at the whole head: that look costs a hundred times this scan.
bool MayHoldMpegStream(const unsigned char *Head, qint64 Length)
{
    static const unsigned char StartCode[] = {0, 0, 1};
    const unsigned char *at = Head;
    const unsigned char *end = Head + Length;
    while (end - at > 3) {
        const void *found = memmem(at, size_t(end - at - 1), StartCode, sizeof StartCode);
        if (!found)
            break;
        at = static_cast<const unsigned char *>(found);
        if (at[3] >= 0xB0)
            return true;
        at += 1;
    }
    const qint64 span = qint64(TsPacketSize) * TsPacketsInARow;
    for (qint64 i = 0; i + span <= Length; ++i) {
        if (Head[i] != 0x47)
            continue;
        int run = 1;
        while (run < TsPacketsInARow && Head[i + qint64(run) * TsPacketSize] == 0x47)
            ++run;
        if (run == TsPacketsInARow)
            return true;
    }
    return false;
}

// The demuxer that recognises the head of the file and its score; null when
// none does or the file cannot be read.
const AVInputFormat *Recognise(const QString &FileName, int &Score, bool &Readable)
{
    Score = 0;
    QFile file(FileName);
    Readable = file.open(QIODevice::ReadOnly);
    if (!Readable)
        return nullptr;
    std::vector<unsigned char> head(size_t(ProbeBytes) + AVPROBE_PADDING_SIZE, 0);
    const qint64 got = file.read(reinterpret_cast<char *>(head.data()), ProbeBytes);
    if (got <= 0)
        return nullptr;
    const auto look = [&](int Length) {
        // The prober expects zeros after the bytes it is given.
        unsigned char kept[AVPROBE_PADDING_SIZE];
        std::copy_n(head.data() + Length, AVPROBE_PADDING_SIZE, kept);
        std::fill_n(head.data() + Length, AVPROBE_PADDING_SIZE, 0);
        AVProbeData probe{};
        probe.filename = "";  // content only: the name would add the extension's score
        probe.buf = head.data();
        probe.buf_size = Length;
        const AVInputFormat *found = av_probe_input_format3(&probe, 1, &Score);
        std::copy_n(kept, AVPROBE_PADDING_SIZE, head.data() + Length);
        return found;
    };
    for (const int length : ShortHeads) {
        if (length >= got)
            break;
        const AVInputFormat *found = look(length);
        if (found && Score > AVPROBE_SCORE_RETRY)
            return found;
    }
    if (got > ShortHeads[std::size(ShortHeads) - 1] && !MayHoldMpegStream(head.data(), got)) {
        Score = 0;
        return nullptr;
    }
    return look(int(got));
}

// Decodes video packets from where the demuxer stands until a frame with a
// time at or after From (in the stream's time base; AV_NOPTS_VALUE: any)
// comes out; whether one did.
bool DecodeOne(AVFormatContext *Format, AVCodecContext *Codec, int Stream, int64_t From)
{
    std::unique_ptr<AVPacket, TPacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, TFrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return false;
    const auto takeFrames = [&]() {
        while (avcodec_receive_frame(Codec, frame.get()) == 0) {
            const int64_t at = frame->best_effort_timestamp;
            av_frame_unref(frame.get());
            if (From == AV_NOPTS_VALUE || at == AV_NOPTS_VALUE || at >= From)
                return true;
        }
        return false;
    };
    for (int read = 0; read < MaxPackets; ++read) {
        if (av_read_frame(Format, packet.get()) < 0)
            break;
        const bool ours = packet->stream_index == Stream;
        const int sent = ours ? avcodec_send_packet(Codec, packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;  // one bad packet: the next key frame may still decode
        if (ours && takeFrames())
            return true;
    }
    // The end of the file (or of the packets looked at): what the decoder still holds.
    avcodec_send_packet(Codec, nullptr);
    return takeFrames();
}

}  // namespace

TSongProbeResult ProbeSong(const QString &FileName)
{
    QuietLibav();
    TSongProbeResult result;
    int score = 0;
    bool readable = false;
    const AVInputFormat *input = Recognise(FileName, score, readable);
    if (!readable) {
        result.Verdict = TSongProbeResult::Damaged;
        result.Reason = QStringLiteral("文件无法读取");
        return result;
    }
    if (!input || score < MinimumScore) {
        result.Reason = QStringLiteral("封装格式无法识别");
        return result;
    }
    result.Format = QString::fromLatin1(input->name);
    const auto damaged = [&](const QString &Reason) {
        result.Verdict = TSongProbeResult::Damaged;
        result.Reason = Reason;
        return result;
    };

    AVFormatContext *raw = nullptr;
    const QByteArray path = QFile::encodeName(FileName);
    if (avformat_open_input(&raw, path.constData(), input, nullptr) < 0)
        return damaged(QStringLiteral("封装无法打开（%1）").arg(result.Format));
    std::unique_ptr<AVFormatContext, TFormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return damaged(QStringLiteral("读不出媒体流信息（%1）").arg(result.Format));

    const AVCodec *decoder = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder)
        return damaged(stream == AVERROR_DECODER_NOT_FOUND ? QStringLiteral("视频编码无法解码")
                                                           : QStringLiteral("没有视频流"));
    AVStream *video = format->streams[stream];

    double seconds = 0;
    if (format->duration > 0)
        seconds = double(format->duration) / AV_TIME_BASE;
    else if (video->duration > 0)
        seconds = double(video->duration) * av_q2d(video->time_base);
    result.Duration = seconds;
    if (!(seconds > 0))
        return damaged(QStringLiteral("时长为 0"));

    std::unique_ptr<AVCodecContext, TCodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), video->codecpar) < 0)
        return damaged(QStringLiteral("视频编码无法解码"));
    codec->thread_count = 1;  // a few frames: threads would cost more than they save
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return damaged(QStringLiteral("视频编码无法解码"));
    // Only the video stream's packets are needed.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    if (!DecodeOne(format.get(), codec.get(), stream, AV_NOPTS_VALUE))
        return damaged(QStringLiteral("开头无法解码"));

    // The last second: a frame inside it, decoded from a key frame before it.
    // Containers with an index (MPEG-4, Matroska) seek to that key frame; the
    // MPEG streams seek by time only, so when the decoder finds no key frame
    // before the end it starts further back (key frames come every few seconds).
    const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    const int64_t lastSecond = start + std::max<int64_t>(0, int64_t(seconds * AV_TIME_BASE) - AV_TIME_BASE);
    const int64_t from = av_rescale_q(lastSecond, AVRational{1, AV_TIME_BASE}, video->time_base);
    bool decoded = false;
    for (const int64_t back : {int64_t(0), int64_t(5), int64_t(20)}) {
        const int64_t target = std::max(start, lastSecond - back * AV_TIME_BASE);
        if (av_seek_frame(format.get(), -1, target, AVSEEK_FLAG_BACKWARD) < 0)
            break;
        avcodec_flush_buffers(codec.get());
        decoded = DecodeOne(format.get(), codec.get(), stream, from);
        if (decoded || target == start)
            break;
    }
    if (!decoded)
        return damaged(QStringLiteral("末尾无法解码"));

    result.Verdict = TSongProbeResult::Good;
    return result;
}

TSongCheck VerifySongFile(const QString &FileName, qint64 ExpectedSize, const QString &KnownSha256)
{
    TSongCheck check;
    const QFileInfo info(FileName);
    const qint64 size = info.exists() ? info.size() : -1;
    if (size < 0) {
        check.Reason = QStringLiteral("文件不存在");
        check.Note = check.Reason;
        return check;
    }
    if (ExpectedSize >= 0 && size != ExpectedSize) {
        check.Reason = QStringLiteral("大小不符（应为 %1 字节，实为 %2 字节）").arg(ExpectedSize).arg(size);
        check.Note = check.Reason;
        return check;
    }
    const TSongProbeResult probe = ProbeSong(FileName);
    check.Sha256 = KnownSha256.isEmpty() ? FileSha256(FileName) : KnownSha256;
    switch (probe.Verdict) {
    case TSongProbeResult::Good:
        check.Passed = true;
        check.Note = QStringLiteral("校验通过：%1，%2 秒，大小 %3 字节")
                         .arg(probe.Format, QString::number(probe.Duration, 'f', 1))
                         .arg(size);
        break;
    case TSongProbeResult::Unknown:
        check.Passed = true;
        check.Note = QStringLiteral("%1，仅按大小校验（%2 字节）").arg(probe.Reason).arg(size);
        break;
    case TSongProbeResult::Damaged:
        check.Reason = probe.Reason;
        check.Note = probe.Reason;
        break;
    }
    if (check.Passed && check.Sha256.isEmpty()) {
        // Passed, but the file could not be read to its end for the digest.
        check.Passed = false;
        check.Reason = QStringLiteral("文件无法读取");
        check.Note = check.Reason;
    }
    return check;
}
