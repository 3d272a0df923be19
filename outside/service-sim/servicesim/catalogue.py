"""The song catalogue: default songs, their song-file JSON form and the catalogue page.

A catalogue entry in the scenario is one flat object per song file, keyed by
its file number, holding the song-file fields, the song fields and a few
fields of our own (FtpPath, Server, VipRequired, RightsRefused, SpecialDownSpeed,
MediaSize, and MediaKind on the fixed songs once started: "real" or "synthetic",
see realsongs.py).
Answers and the page turn it into the nested song-file form the client reads.
"""

import datetime
import json
import os

# Field order of a song file and of its song information, as the client's records have them.
SONG_FILE_FIELDS = (
    "FileNumber", "FileName", "Quality", "MultimediaContainer", "OverallBitRate",
    "AudioCoded", "VideoCoded", "AudioResolution", "VideoResolution", "AudioBitRate",
    "VideoBitRate", "AudioCount", "VideoCount", "Duration", "FileSize", "Sound", "Track",
)
SONG_INFO_FIELDS = (
    "SongNumber", "SongName", "Version", "SingerName", "LanguageName", "AlbumName",
    "PublishDate", "Description", "IsChorus", "Tag", "MtvStyle", "MusicStyle", "Feeling",
    "PYCode", "CharsCount",
)
# Song members that may also stand flat in a song file (the flat ones win on reading).
FLAT_SONG_FIELDS = (
    "SongNumber", "SongName", "Version", "SingerName", "LanguageName", "AlbumName",
    "Description",
)

QUALITY_LABELS = {1: "一般", 2: "标清", 3: "高清", 4: "超清", 5: "蓝光"}
_RESOLUTION = {0: "352x288", 1: "352x288", 2: "720x576", 3: "1280x720", 4: "1920x1080",
               5: "3840x2160"}
# nominal video bit rate by quality (the media content itself is synthetic or a short clip)
_VIDEO_RATE = {0: 1000000, 1: 1500000, 2: 3000000, 3: 5000000, 4: 8000000, 5: 20000000}
_CONTAINERS = {
    # container: (extension, audio codec, video codec, audio bit rate)
    "MPEG-PS": (".mpg", "MPEG Audio", "MPEG-2 Video", 192000),
    "MPEG-TS": (".ts", "AC-3", "AVC", 192000),
    "MPEG-4": (".mp4", "AAC", "AVC", 128000),
    "Matroska": (".mkv", "AAC", "HEVC", 128000),
}

KB = 1024
MB = 1024 * 1024
MAX_SIZE = 2 ** 31 - 1  # sizes are 32-bit signed on the client

# Songs: number, title, pinyin initials, singer, language, album, date, tag, mtv style,
# music style, feeling, chorus, description, files.
# Files: file number, quality, track, sound, size, duration (s), container.
_SONGS = [
    ("S0001", "月光下的约定", "YGXDYD", "林晓雨", "国语", "月光", "2019-05-20", "流行,情歌",
     "故事", "流行", "浪漫", 0, "温柔的月夜情歌",
     [("100001", 3, 1, 2, 4 * KB, 215, "MPEG-PS"), ("100002", 5, 1, 2, 60 * MB, 215, "Matroska")]),
    ("S0002", "城市的风", "CSDF", "陈子航", "国语", "城市之声", "2020-03-14", "流行", "风景",
     "流行", "励志", 0, "", [("100003", 2, 2, 2, 20000, 198, "MPEG-PS")]),
    ("S0003", "海边的小屋", "HBDXW", "周雨桐", "国语", "海", "2018-07-01", "民谣,清新",
     "风景", "民谣", "宁静", 0, "", [("100004", 3, 1, 2, 65543, 241, "MPEG-4")]),
    ("S0004", "故乡的云朵", "GXDYD", "王建国", "国语", "回望", "2015-10-01", "怀旧",
     "风景", "民谣", "思念", 0, "", [("100005", 1, 0, 1, 300000, 260, "MPEG-PS")]),
    ("S0005", "夜空中的灯", "YKZDD", "林晓雨", "国语", "月光", "2019-05-20", "流行",
     "演唱会", "流行", "伤感", 0, "现场版", [("100006", 4, 1, 2, 1 * MB, 232, "MPEG-TS")]),
    ("S0006", "你好再见", "NHZJ", "李明轩&周雨桐", "国语", "相遇", "2021-02-14", "对唱,情歌",
     "故事", "流行", "浪漫", 1, "男女对唱", [("100007", 3, 2, 2, 3 * MB, 250, "MPEG-4")]),
    ("S0007", "茶山情歌", "CSQG", "黄美玲", "国语", "山歌", "2012-04-05", "民歌", "风景",
     "民族", "欢快", 0, "", [("100008", 2, 1, 1, 150 * KB, 205, "MPEG-PS")]),
    ("S0008", "雨夜花开", "YYHK", "黄美玲", "闽南语", "乡音", "2013-09-09", "经典",
     "故事", "民谣", "伤感", 0, "", [("100009", 2, 1, 2, 8 * MB, 228, "MPEG-PS")]),
    ("S0009", "港口的灯塔", "GKDDT", "张伟明", "粤语", "港湾", "2016-11-11", "经典,粤语",
     "故事", "流行", "思念", 0, "", [("100010", 4, 1, 2, 25 * MB, 263, "MPEG-TS")]),
    ("S0010", "千里之行", "QLZX", "张伟明", "粤语", "港湾", "2016-11-11", "励志",
     "演唱会", "摇滚", "励志", 0, "需钻石会员",
     [("100011", 5, 1, 2, 120 * MB, 280, "Matroska")]),
    ("S0011", "一路向前", "YLXQ", "星河乐队", "国语", "出发", "2022-06-18", "摇滚,乐队",
     "演唱会", "摇滚", "励志", 0, "", [("100012", 3, 0, 2, 12 * KB, 233, "MPEG-4")]),
    ("S0012", "青春不散场", "QCBSC", "星河乐队", "国语", "出发", "2022-06-18", "校园",
     "故事", "摇滚", "欢快", 0, "", [("100013", 3, 2, 2, 5 * MB, 246, "MPEG-4")]),
    ("S0013", "梦想起航", "MXQH", "陈子航", "国语", "城市之声", "2020-03-14", "励志",
     "风景", "流行", "励志", 0, "", [("100014", 4, 1, 2, 40 * MB, 224, "MPEG-TS")]),
    ("S0014", "山间小路", "SJXL", "王建国", "国语", "回望", "2015-10-01", "民谣", "风景",
     "民谣", "宁静", 0, "", [("100015", 0, 0, 0, 8 * KB, 190, "MPEG-PS")]),
    ("S0015", "白云深处", "BYSC", "刘思琪", "国语", "远方", "2017-08-08", "古风",
     "风景", "民族", "宁静", 0, "", [("100016", 3, 1, 2, 2 * MB, 251, "MPEG-4")]),
    ("S0016", "晚风轻轻", "WFQQ", "刘思琪", "国语", "远方", "2017-08-08", "情歌",
     "故事", "流行", "浪漫", 0, "", [("100017", 2, 2, 2, 700 * KB, 237, "MPEG-PS")]),
    ("S0017", "旧时光", "JSG", "李明轩", "国语", "相遇", "2021-02-14", "怀旧", "故事",
     "流行", "思念", 0, "", [("100018", 4, 1, 2, 300 * MB, 270, "MPEG-TS")]),
    ("S0018", "北方的雪", "BFDX", "赵天宇", "国语", "北方", "2014-12-24", "流行", "风景",
     "流行", "伤感", 0, "", [("100019", 3, 1, 2, 10 * MB, 244, "MPEG-4")]),
    ("S0019", "再回首的街", "ZHSDJ", "赵天宇", "国语", "北方", "2014-12-24", "怀旧",
     "故事", "流行", "伤感", 0, "", [("100020", 1, 0, 1, 48 * KB, 212, "MPEG-PS")]),
    ("S0020", "Morning Light", "ML", "Anna Blake", "英语", "Daybreak", "2019-01-15",
     "欧美", "演唱会", "流行", "欢快", 0, "", [("100021", 4, 0, 2, 700 * MB, 236, "Matroska")]),
    ("S0021", "樱花小道", "YHXD", "佐藤遥", "日语", "春", "2018-04-01", "日韩", "风景",
     "流行", "清新", 0, "", [("100022", 3, 1, 2, 6 * MB, 229, "MPEG-4")]),
    ("S0022", "星光之路", "XGZL", "金智恩", "韩语", "Star", "2020-09-30", "日韩", "舞蹈",
     "舞曲", "欢快", 0, "", [("100023", 4, 2, 2, 1288 * MB, 218, "Matroska")]),
    ("S0023", "老街的记忆", "LJDJY", "黄美玲", "闽南语", "乡音", "2013-09-09", "怀旧",
     "故事", "民谣", "思念", 0, "", [("100024", 2, 1, 2, 400 * KB, 255, "MPEG-PS")]),
    ("S0024", "稻田的歌", "DTDG", "王建国", "国语", "回望", "2015-10-01", "民歌", "风景",
     "民族", "欢快", 0, "", [("100025", 2, 2, 1, 90 * KB, 201, "MPEG-PS")]),
    ("S0025", "彩虹桥", "CHQ", "周雨桐", "国语", "海", "2018-07-01", "儿童", "动画", "流行",
     "欢快", 0, "", [("100026", 3, 1, 2, 15 * MB, 188, "MPEG-4")]),
    ("S0026", "长夜未眠", "CYWM", "张伟明", "粤语", "港湾", "2016-11-11", "情歌", "故事",
     "流行", "伤感", 0, "", [("100027", 5, 1, 2, MAX_SIZE, 300, "Matroska")]),
    ("S0027", "风中的承诺", "FZDCN", "陈子航", "国语", "城市之声", "2020-03-14", "情歌",
     "故事", "流行", "浪漫", 0, "", [("100028", 3, 1, 2, 1536 * KB, 239, "MPEG-4")]),
    ("S0028", "流浪的吉他", "LLDJT", "星河乐队", "国语", "出发", "2022-06-18", "民谣,乐队",
     "演唱会", "民谣", "宁静", 0, "", [("100029", 2, 0, 2, 32 * KB, 247, "MPEG-PS")]),
    ("S0029", "欢乐时光", "HLSG", "童声合唱团", "国语", "童年", "2011-06-01", "儿童",
     "动画", "儿歌", "欢快", 1, "合唱", [("100030", 1, 1, 1, 256 * KB, 160, "MPEG-PS")]),
    ("S0030", "归途", "GT", "刘思琪", "国语", "远方", "2017-08-08", "流行", "风景", "流行",
     "思念", 0, "", [("100031", 3, 1, 2, 4 * MB, 226, "MPEG-4")]),
    ("S0031", "黑/白", "HB", "李明轩", "国语", "相遇", "2021-02-14", "流行", "故事", "摇滚",
     "伤感", 0, "歌名含斜杠", [("100032", 3, 1, 2, 16 * KB, 207, "MPEG-4")]),
    ("S0032", "说\"再见\"之前", "SZJZQ", "林晓雨", "国语", "月光", "2019-05-20", "情歌",
     "故事", "流行", "伤感", 0, "歌名含引号", [("100033", 2, 2, 2, 24 * KB, 219, "MPEG-PS")]),
]

# Songs only the top VIP level may download (shows the service's refusal text).
_VIP_REQUIRED = {"100011": 3}


def _generated_songs(count=300, first_file=100034, first_song=33):
    """More songs for the demo's catalogue, after the fixed ones the tests rely on.

    Names are put together from small word lists with a fixed seed, so every start
    gives the same catalogue. Sizes stay between 64 KB and 80 MB.
    """
    import random
    rng = random.Random(18)
    heads = ["春风", "夜雨", "星河", "月色", "远方", "故乡", "海浪", "青春", "梦里", "山谷", "花开", "雪落",
             "城市", "微光", "心跳", "晴天", "时光", "彩虹", "流年", "归途", "灯火", "秋叶", "江南", "草原"]
    tails = ["的约定", "之歌", "不眠", "里的你", "未央", "依旧", "情书", "如歌", "的秘密", "回忆", "小路",
             "天空", "誓言", "温柔", "故事", "再见", "同行", "等你"]
    surnames = ["王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡", "林"]
    given = ["子涵", "雨桐", "浩然", "欣怡", "梓萱", "宇航", "思远", "佳琪", "嘉怡", "俊杰", "晓彤", "一鸣",
             "若曦", "天佑", "梦瑶", "志强"]
    bands = ["夜航乐队", "晨光组合", "南风乐团", "青柠乐队"]
    english = ["Summer Rain", "Blue Horizon", "City Lights", "Golden Hour", "Paper Planes", "Quiet Night"]
    languages = ["国语"] * 6 + ["粤语"] * 2 + ["闽南语", "英语", "日语", "韩语"]
    tags = ["流行", "情歌", "怀旧", "民谣", "摇滚", "经典", "校园", "励志", "舞曲", "儿歌"]
    containers = ["MPEG-PS", "MPEG-TS", "MPEG-4", "Matroska"]
    singers = [rng.choice(surnames) + rng.choice(given) for _ in range(40)] + bands
    songs = []
    for i in range(count):
        language = rng.choice(languages)
        if language == "英语":
            name = rng.choice(english) + (" %d" % (i % 7 + 1) if i % 3 else "")
            pycode = "".join(w[0] for w in name.split() if w[0].isalpha()).upper()
        else:
            head, tail = rng.choice(heads), rng.choice(tails)
            name = head + tail
            pycode = ""  # no pinyin table here; the field is optional
        singer = rng.choice(singers)
        tag = rng.choice(tags)
        quality = rng.choice([1, 2, 2, 3, 3, 3, 4, 4, 5])
        size = rng.randint(64 * KB, 80 * MB)
        year = rng.randint(2005, 2025)
        date = "%d-%02d-%02d" % (year, rng.randint(1, 12), rng.randint(1, 28))
        file_number = str(first_file + i)
        songs.append(("S%04d" % (first_song + 1 + i), name, pycode, singer, language, name[:2] + "专辑",
                      date, tag, rng.choice(["故事", "风景", "演唱会"]), "流行", rng.choice(["浪漫", "欢快", "伤感"]),
                      0, "", [(file_number, quality, rng.randint(0, 2), 2, size, rng.randint(170, 300),
                               rng.choice(containers))]))
    return songs


# The fixed songs' file numbers (the ones media.real_songs makes real clips of their sizes;
# every one of them fits a clip, down to the 4 KB of 100001).
FIXED_FILE_NUMBERS = tuple(f[0] for song in _SONGS for f in song[13])

_SONGS = _SONGS + _generated_songs()


def default_catalogue():
    """The default catalogue: file number -> flat entry (every value a string but our own)."""
    catalogue = {}
    ordinal = 0
    for (song_number, name, pycode, singer, language, album, date, tag, mtv, music, feeling,
         chorus, description, files) in _SONGS:
        for file_number, quality, track, sound, size, duration, container in files:
            ext, audio, video, audio_rate = _CONTAINERS[container]
            video_rate = _VIDEO_RATE[quality]
            catalogue[file_number] = {
                "FileNumber": file_number,
                "FileName": file_number + ext,
                "Quality": str(quality),
                "MultimediaContainer": container,
                "OverallBitRate": str(video_rate + audio_rate),
                "AudioCoded": audio,
                "VideoCoded": video,
                "AudioResolution": "48000Hz/16bit",
                "VideoResolution": _RESOLUTION[quality],
                "AudioBitRate": str(audio_rate),
                "VideoBitRate": str(video_rate),
                "AudioCount": "2" if track else "1",
                "VideoCount": "1",
                "Duration": str(duration),
                "FileSize": str(size),
                "Sound": str(sound),
                "Track": str(track),
                "SongNumber": song_number,
                "SongName": name,
                "Version": "原版MV" if quality < 5 else "高清重制版",
                "SingerName": singer,
                "LanguageName": language,
                "AlbumName": album,
                "PublishDate": date,
                "Description": description,
                "IsChorus": str(chorus),
                "Tag": tag,
                "MtvStyle": mtv,
                "MusicStyle": music,
                "Feeling": feeling,
                "PYCode": pycode,
                "CharsCount": str(len(name)),
                # our own: where the file lies, which FTP server hands it out, who may have it
                "FtpPath": "/mv/%s/%s%s" % (language, file_number, ext),
                "Server": ordinal % 2,
                "VipRequired": _VIP_REQUIRED.get(file_number, 0),
                "SpecialDownSpeed": "0",
                "MediaSize": None,
            }
            ordinal += 1
    return catalogue


def _text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def publish_date_text(value, date_format):
    """Renders an ISO date (YYYY-MM-DD) of the scenario in the configured format."""
    text = _text(value)
    try:
        return datetime.date.fromisoformat(text).strftime(date_format)
    except ValueError:
        return text


def song_file_json(entry, date_format="%Y-%m-%d", form="nested"):
    """The song-file object of one entry: the song information nested, flat or both."""
    result = {}
    for field in SONG_FILE_FIELDS:
        result[field] = _text(entry.get(field))
    info = {}
    for field in SONG_INFO_FIELDS:
        value = entry.get(field)
        info[field] = (publish_date_text(value, date_format) if field == "PublishDate"
                       else _text(value))
    if form in ("nested", "both"):
        result["SongInfo"] = info
    if form in ("flat", "both"):
        for field in FLAT_SONG_FIELDS:
            result[field] = info[field]
    return result


def media_size(entry):
    """Bytes actually served for the entry (MediaSize, when given, differs from FileSize)."""
    value = entry.get("MediaSize")
    if value in (None, ""):
        value = entry.get("FileSize", 0)
    try:
        return max(0, int(value))
    except (TypeError, ValueError):
        return 0


def size_text(size):
    for unit, step in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if size >= step:
            return "%.2f %s" % (size / step, unit)
    return "%d 字节" % size



_PAGE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalogue.html")


def catalogue_page(files):
    """The catalogue page; `files` are song-file objects in page order.

    The page lists, searches and pages them itself; the song files travel as a
    JSON data block that the page parses, so names with quotes or markup stay text.
    """
    with open(_PAGE_FILE, encoding="utf-8") as page:
        template = page.read()
    # "</" and "<!--" could end or confuse the data block; "\u003c" reads the same in JSON.
    files_json = json.dumps(files, ensure_ascii=False, separators=(",", ":")).replace("<", "\\u003c")
    return template.replace("@@FILES@@", files_json)
