/*
 * Maps registered character set names to a Windows code page number and an iconv converter name,
 * as one constant table handed out as a read-only span. Each row lists its display name among its
 * aliases too, so a search by name needs to look at the aliases only. No alias stands in two rows,
 * and a new row must keep it so, or the result would depend on the row order. Numbers and
 * converter names may repeat: GBK and GB2312 share 936, and two Hebrew rows share ISO-8859-8.
 */
#include "client/system/code_pages.h"

namespace kivet {
namespace {

// The registry's names and aliases, with the converter each platform uses.
const CodePageRow kCodePages[] = {
    {65001, "UTF-8", "UTF-8", {"UTF-8", "csUTF8"}},
    // A console never speaks UTF-7.
    {0, "UTF-7", "", {"UTF-7", "csUTF7"}},
    {20127, "US-ASCII", "ANSI_X3.4-1968",
     {"ANSI_X3.4-1968", "US-ASCII", "ASCII", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ISO646-US", "us", "csASCII",
      "iso-ir-6", "cp367", "IBM367"}},
    {437, "IBM437", "IBM437", {"IBM437", "cp437", "437", "csPC8CodePage437"}},
    {775, "IBM775", "IBM775", {"IBM775", "cp775", "csPC775Baltic"}},
    {850, "IBM850", "IBM850", {"IBM850", "cp850", "850", "csPC850Multilingual"}},
    {852, "IBM852", "IBM852", {"IBM852", "cp852", "852", "csPCp852"}},
    {855, "IBM855", "IBM855", {"IBM855", "cp855", "855", "csIBM855"}},
    {857, "IBM857", "IBM857", {"IBM857", "cp857", "857", "csIBM857"}},
    {858, "IBM00858", "IBM858", {"IBM00858", "CCSID00858", "CP00858", "PC-Multilingual-850+euro", "csIBM00858"}},
    {860, "IBM860", "IBM860", {"IBM860", "cp860", "860", "csIBM860"}},
    {861, "IBM861", "IBM861", {"IBM861", "cp861", "861", "cp-is", "csIBM861"}},
    {862, "IBM862", "IBM862", {"IBM862", "cp862", "862", "csPC862LatinHebrew"}},
    {863, "IBM863", "IBM863", {"IBM863", "cp863", "863", "csIBM863"}},
    {864, "IBM864", "IBM864", {"IBM864", "cp864", "csIBM864"}},
    {865, "IBM865", "IBM865", {"IBM865", "cp865", "865", "csIBM865"}},
    {866, "IBM866", "IBM866", {"IBM866", "cp866", "866", "csIBM866"}},
    {869, "IBM869", "IBM869", {"IBM869", "cp869", "869", "cp-gr", "csIBM869"}},
    {874, "TIS-620", "CP874", {"TIS-620", "csTIS620", "windows-874", "cswindows874"}},
    {932, "Shift_JIS", "CP932", {"Shift_JIS", "MS_Kanji", "csShiftJIS", "windows-31j", "csWindows31J"}},
    {936, "GBK", "CP936", {"GBK", "CP936", "MS936", "windows-936", "csGBK"}},
    // As in the registry, GB2312 is read as its superset GBK.
    {936, "GB2312", "CP936", {"GB2312", "csGB2312"}},
    {949, "KS_C_5601-1987", "CP949",
     {"KS_C_5601-1987", "KS_C_5601-1989", "KSC_5601", "csKSC56011987", "korean", "iso-ir-149"}},
    {950, "Big5", "CP950", {"Big5", "csBig5"}},
    {1250, "windows-1250", "CP1250", {"windows-1250", "cswindows1250"}},
    {1251, "windows-1251", "CP1251", {"windows-1251", "cswindows1251"}},
    {1252, "windows-1252", "CP1252", {"windows-1252", "cswindows1252"}},
    {1253, "windows-1253", "CP1253", {"windows-1253", "cswindows1253"}},
    {1254, "windows-1254", "CP1254", {"windows-1254", "cswindows1254"}},
    {1255, "windows-1255", "CP1255", {"windows-1255", "cswindows1255"}},
    {1256, "windows-1256", "CP1256", {"windows-1256", "cswindows1256"}},
    {1257, "windows-1257", "CP1257", {"windows-1257", "cswindows1257"}},
    {1258, "windows-1258", "CP1258", {"windows-1258", "cswindows1258"}},
    {10000, "macintosh", "MACINTOSH", {"macintosh", "mac", "csMacintosh"}},
    {20866, "KOI8-R", "KOI8-R", {"KOI8-R", "csKOI8R"}},
    {21866, "KOI8-U", "KOI8-U", {"KOI8-U", "csKOI8U"}},
    {20932, "EUC-JP", "EUC-JP", {"Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC-JP", "csEUCPkdFmtJapanese"}},
    {51949, "EUC-KR", "EUC-KR", {"EUC-KR", "csEUCKR"}},
    {54936, "GB18030", "GB18030", {"GB18030", "csGB18030"}},
    // glibc has no HZ converter.
    {52936, "HZ-GB-2312", "", {"HZ-GB-2312"}},
    {50220, "ISO-2022-JP", "ISO-2022-JP", {"ISO-2022-JP", "csISO2022JP"}},
    {28591, "ISO-8859-1", "ISO-8859-1",
     {"ISO_8859-1:1987", "ISO-8859-1", "ISO_8859-1", "IBM819", "cp819", "latin1", "csISOLatin1", "iso-ir-100", "l1"}},
    {28592, "ISO-8859-2", "ISO-8859-2",
     {"ISO_8859-2:1987", "ISO-8859-2", "ISO_8859-2", "latin2", "csISOLatin2", "iso-ir-101", "l2"}},
    {28593, "ISO-8859-3", "ISO-8859-3",
     {"ISO_8859-3:1988", "ISO-8859-3", "ISO_8859-3", "latin3", "csISOLatin3", "iso-ir-109", "l3"}},
    {28594, "ISO-8859-4", "ISO-8859-4",
     {"ISO_8859-4:1988", "ISO-8859-4", "ISO_8859-4", "latin4", "csISOLatin4", "iso-ir-110", "l4"}},
    {28595, "ISO-8859-5", "ISO-8859-5",
     {"ISO_8859-5:1988", "ISO-8859-5", "ISO_8859-5", "cyrillic", "csISOLatinCyrillic", "iso-ir-144"}},
    {28596, "ISO-8859-6", "ISO-8859-6",
     {"ISO_8859-6:1987", "ISO-8859-6", "ISO_8859-6", "arabic", "csISOLatinArabic", "iso-ir-127", "ECMA-114",
      "ASMO-708"}},
    {28597, "ISO-8859-7", "ISO-8859-7",
     {"ISO_8859-7:1987", "ISO-8859-7", "ISO_8859-7", "greek", "greek8", "ELOT_928", "ECMA-118", "csISOLatinGreek",
      "iso-ir-126"}},
    {28598, "ISO-8859-8", "ISO-8859-8",
     {"ISO_8859-8:1988", "ISO-8859-8", "ISO_8859-8", "hebrew", "csISOLatinHebrew", "iso-ir-138"}},
    // The same bytes as ISO-8859-8; the "I" only says the text is in logical order.
    {38598, "ISO-8859-8-I", "ISO-8859-8", {"ISO-8859-8-I", "ISO_8859-8-I", "csISO88598I"}},
    {28599, "ISO-8859-9", "ISO-8859-9",
     {"ISO_8859-9:1989", "ISO-8859-9", "ISO_8859-9", "latin5", "csISOLatin5", "iso-ir-148", "l5"}},
    {28603, "ISO-8859-13", "ISO-8859-13", {"ISO-8859-13", "csISO885913"}},
    {28605, "ISO-8859-15", "ISO-8859-15", {"ISO-8859-15", "ISO_8859-15", "Latin-9", "csISO885915"}},
    {37, "IBM037", "IBM037",
     {"IBM037", "cp037", "ebcdic-cp-us", "ebcdic-cp-ca", "ebcdic-cp-wt", "ebcdic-cp-nl", "csIBM037"}},
    {500, "IBM500", "IBM500", {"IBM500", "CP500", "ebcdic-cp-be", "ebcdic-cp-ch", "csIBM500"}},
    {1026, "IBM1026", "IBM1026", {"IBM1026", "CP1026", "csIBM1026"}},
    {1047, "IBM1047", "IBM1047", {"IBM1047", "IBM-1047"}},
    {1140, "IBM01140", "IBM1140", {"IBM01140", "CCSID01140", "CP01140", "ebcdic-us-37+euro", "csIBM01140"}},
};

}  // namespace

// The span and the names in it refer to static data, so they stay valid while the program runs and
// need no copy. Rows are not sorted by number (54936 stands before 52936, and 37 near the end), so
// a search has to scan. Scanning for 936 from the front meets GBK before GB2312. For example, the
// alias "latin1" leads to 28591 and the converter ISO-8859-1, while "HZ-GB-2312" leads to 52936
// with an empty converter name, which a user of iconv must check for before opening one.
std::span<const CodePageRow> CodePages() { return kCodePages; }

}  // namespace kivet
