// Device answers of XM configuration items as the devices write them (the
// devices' own spellings kept, "Recievers" among them), for the record and
// module tests.
#pragma once

#include <string>

namespace xmfix {

// Builds JSON answer texts by string concatenation, one inline function per configuration item or
// nested piece, with no shared state and no parsing. Sections and Regions make the arrays that
// Motion embeds, and Probe embeds the default Sections; Attr feeds Widget, and Format feeds
// Encode. String arguments are pasted in unescaped, so a test can vary one value, or put malformed
// text there, while the rest of the answer stays fixed.
inline std::string Sections(int days = 7, int per = 6, const char* first = "1 00:00:00-24:00:00") {
  std::string s = "[ ";
  for (int d = 0; d < days; ++d) {
    s += d ? ", [ " : "[ ";
    for (int k = 0; k < per; ++k) {
      if (k) s += ", ";
      // Only the first period of day 0 takes the caller's text. With the defaults that is one
      // entry of 42, and the other 41 are identical.
      s += (d == 0 && k == 0) ? std::string("\"") + first + "\"" : "\"0 00:00:00-24:00:00\"";
    }
    s += " ]";
  }
  return s + " ]";
}

// Only index 2 differs from zero by default. With n below 3 the argument third goes unused, and n
// = 0 gives an empty array.
inline std::string Regions(int n = 32, const char* third = "0x00000F00") {
  std::string s = "[ ";
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += i == 2 ? std::string("\"") + third + "\"" : "\"0x00000000\"";
  }
  return s + " ]";
}

// ret changes just the number: the body is still written for a failing code. regions and sections
// go in as raw JSON with their own brackets, so a test can pass another shape or size.
inline std::string Motion(int ch = 0, int ret = 100, const std::string& regions = Regions(),
                          const std::string& sections = Sections()) {
  // The same string is the value of "Name" and the key of the body, so the two agree: ch 2 gives
  // "Detect.MotionDetect.[2]" in both places.
  std::string n = "Detect.MotionDetect.[" + std::to_string(ch) + "]";
  return "{ \"Name\" : \"" + n + "\", \"Ret\" : " + std::to_string(ret) + ", \"SessionID\" : \"0x0000001A\", \"" + n +
         "\" : { \"Enable\" : true, \"EventHandler\" : { \"AlarmInfo\" : \"\", \"AlarmOutEnable\" : false, "
         "\"AlarmOutLatch\" : 10, \"AlarmOutMask\" : \"0x00000000\", \"BeepEnable\" : false, \"EventLatch\" : 1, "
         "\"LogEnable\" : false, \"MailEnable\" : false, \"MatrixEnable\" : false, \"MessageEnable\" : false, "
         "\"RecordEnable\" : true, \"RecordLatch\" : 30, \"RecordMask\" : \"0x00000001\", \"SnapEnable\" : false, "
         "\"TimeSection\" : " + sections + ", \"TipEnable\" : false, \"TourEnable\" : false }, "
         "\"Level\" : 3, \"Region\" : " + regions + " } }";
}

// sensor is put between quotes here, so pass the bare word. The handler has fewer fields than the
// one in Motion, and "Enable" is false while several of its actions are on.
inline std::string Probe(int ch = 0, const char* sensor = "NO") {
  std::string n = "Alarm.LocalAlarm.[" + std::to_string(ch) + "]";
  return "{ \"Name\" : \"" + n + "\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\", \"" + n +
         "\" : { \"Enable\" : false, \"EventHandler\" : { \"AlarmOutEnable\" : true, \"AlarmOutLatch\" : 5, "
         "\"BeepEnable\" : true, \"EventLatch\" : 1, \"RecordEnable\" : false, \"RecordLatch\" : 10, "
         "\"SnapEnable\" : true, \"TimeSection\" : " + Sections() + ", \"VoiceEnable\" : false }, "
         "\"SensorType\" : \"" + sensor + "\" } }";
}

// receivers is the whole JSON value, brackets and quotes included, so a test can also pass a
// shorter list or something that is no array. "Schedule" is a flat pair of strings, unlike the
// nested days of Sections.
inline std::string Email(const char* receivers = "[ \"ops@example.org\", \"\", \"\", \"\", \"\" ]") {
  return std::string("{ \"Name\" : \"NetWork.NetEmail\", \"NetWork.NetEmail\" : { \"Enable\" : true, "
         "\"MailServer\" : { \"Address\" : \"0x00000000\", \"Anonymity\" : false, \"Name\" : \"smtp.example.org\", "
         "\"Password\" : \"s3cret\", \"Port\" : 25, \"UserName\" : \"cam\" }, \"Recievers\" : ") + receivers +
         ", \"Schedule\" : [ \"1 00:00:00-24:00:00\", \"0 08:00:00-18:00:00\" ], \"SendAddr\" : "
         "\"cam@example.org\", \"Title\" : \"Alarm\", \"UseSSL\" : false }, \"Ret\" : 100, "
         "\"SessionID\" : \"0x0000001A\" }";
}

// flip is the hex text without its JSON quotes, which are added here; the mirror value next to it
// stays zero, so the two can be told apart.
inline std::string CameraParam(int ch = 0, const char* flip = "0x00000001") {
  std::string n = "Camera.Param.[" + std::to_string(ch) + "]";
  return "{ \"Name\" : \"" + n + "\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\", \"" + n +
         "\" : { \"AeSensitivity\" : 4, \"ApertureMode\" : \"0x00000001\", \"BLCMode\" : \"0x00000000\", "
         "\"DayNightColor\" : \"0x00000000\", \"PictureFlip\" : \"" + flip + "\", \"PictureMirror\" : \"0x00000000\" } }";
}

// x is the first of the four "RelativePos" numbers; the other three are fixed, so x alone tells
// one Attr from another inside Widget.
inline std::string Attr(int x) {
  return "{ \"BackColor\" : \"0x00000000\", \"EncodeBlend\" : true, \"FrontColor\" : \"0xF0FFFFFF\", "
         "\"PreviewBlend\" : true, \"RelativePos\" : [ " + std::to_string(x) + ", 100, 0, 0 ] }";
}

inline std::string Widget(int channels = 1) {
  std::string s = "{ \"AVEnc.VideoWidget\" : [ ";
  for (int c = 0; c < channels; ++c) {
    if (c) s += ", ";
    // Titles count from 1 while c counts from 0: channel 0 is "CAM01". The zero is a fixed
    // character, not padding, so c = 9 gives "CAM010".
    s += "{ \"ChannelTitle\" : { \"Name\" : \"CAM0" + std::to_string(c + 1) + "\", \"SerialNo\" : \"\" }, "
         "\"ChannelTitleAttribute\" : " + Attr(7000) + ", \"Covers\" : [ ";
    // Eight covers are written although "CoversNum" is 0. Their x values run 0, 10, up to 70, so
    // each entry shows its own index.
    for (int j = 0; j < 8; ++j) s += (j ? ", " : "") + Attr(10 * j);
    s += " ], \"CoversNum\" : 0, \"TimeTitleAttribute\" : " + Attr(0) + " }";
  }
  return s + " ], \"Name\" : \"AVEnc.VideoWidget\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }";
}

// Compression comes before resolution here, the reverse of Encode. All three texts are const
// char*, so swapped arguments still compile.
inline std::string Format(const char* comp, const char* res, const char* brc, int bitrate) {
  return std::string("{ \"AudioEnable\" : false, \"Video\" : { \"BitRate\" : ") + std::to_string(bitrate) +
         ", \"BitRateControl\" : \"" + brc + "\", \"Compression\" : \"" + comp + "\", \"FPS\" : 25, \"GOP\" : 2, "
         "\"Quality\" : 4, \"Resolution\" : \"" + res + "\" }, \"VideoEnable\" : true }";
}

// The arguments reach only "MainFormat"; "ExtraFormat" stays H.264, CIF, VBR at 256. The item is
// an array with one element, for a single channel.
inline std::string Encode(const char* res = "D1", const char* comp = "H.264") {
  return "{ \"Name\" : \"Simplify.Encode\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\", \"Simplify.Encode\" : "
         "[ { \"ExtraFormat\" : " + Format("H.264", "CIF", "VBR", 256) + ", \"MainFormat\" : " +
         Format(comp, res, "CBR", 1024) + " } ] }";
}

inline std::string Dhcp(bool eth0 = true, bool eth2 = false) {
  // The parentheses around each conditional are needed, because + binds tighter than ?:. The
  // entries for eth1 and bond0 are always disabled.
  return std::string("{ \"Name\" : \"NetWork.NetDHCP\", \"NetWork.NetDHCP\" : [ { \"Enable\" : ") +
         (eth0 ? "true" : "false") + ", \"Interface\" : \"eth0\" }, { \"Enable\" : false, \"Interface\" : \"eth1\" }, "
         "{ \"Enable\" : " + (eth2 ? "true" : "false") + ", \"Interface\" : \"eth2\" }, { \"Enable\" : false, "
         "\"Interface\" : \"bond0\" } ], \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }";
}

// The address fields are hex text with the first octet in the lowest byte: "0x00FFFFFF" is a mask
// of three full octets followed by a zero one.
inline std::string NetCommon() {
  return "{ \"Name\" : \"NetWork.NetCommon\", \"NetWork.NetCommon\" : { \"DeviceID\" : \"\", \"GateWay\" : "
         "\"0x0101A8C0\", \"HostIP\" : \"0x0A01A8C0\", \"HostName\" : \"LocalHost\", \"HttpPort\" : 80, \"MAC\" : "
         "\"00:12:31:aa:bb:cc\", \"MaxBps\" : 0, \"MonMode\" : \"TCP\", \"SSLPort\" : 8443, \"Submask\" : "
         "\"0x00FFFFFF\", \"TCPMaxConn\" : 10, \"TCPPort\" : 34567, \"TransferPlan\" : \"Quality\", \"UDPPort\" : "
         "34568, \"UseHSDownLoad\" : false }, \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }";
}

inline std::string Wifi(const char* ssid = "office") {
  return std::string("{ \"Name\" : \"NetWork.Wifi\", \"NetWork.Wifi\" : { \"Auth\" : \"WPA2PSK\", \"Channel\" : 6, "
         "\"Enable\" : true, \"EncrypType\" : \"AES\", \"GateWay\" : \"0x0101A8C0\", \"HostIP\" : \"0x1401A8C0\", "
         "\"KeyType\" : 1, \"Keys\" : \"k3y\", \"NetType\" : \"Infra\", \"SSID\" : \"") + ssid +
         "\", \"Submask\" : \"0x00FFFFFF\" }, \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }";
}

// "WifiAP" is both the outer object and the array inside it. "Numbers" must be kept equal to the
// length of that array, and "RSSI" is text while "Channel" is a number.
inline std::string WifiAp() {
  return "{ \"Name\" : \"WifiAP\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\", \"WifiAP\" : { \"Numbers\" : 2, "
         "\"WifiAP\" : [ { \"Auth\" : \"WPA2PSK\", \"Channel\" : 11, \"EncrypType\" : \"AES\", \"NetType\" : "
         "\"Infra\", \"RSSI\" : \"-40\", \"SSID\" : \"guest\" }, { \"Auth\" : \"WPAPSK\", \"Channel\" : 1, "
         "\"EncrypType\" : \"TKIP\", \"NetType\" : \"Adhoc\", \"RSSI\" : \"-70\", \"SSID\" : \"lab\" } ] } }";
}

// By default the middle partition has no "TotalSpace" key at all, which differs from a zero total;
// true adds it as 0x20 against 0x10 remaining. "PartNumber" stays 3 either way.
inline std::string Storage(bool secondHasTotal = false) {
  return std::string("{ \"Name\" : \"StorageInfo\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\", \"StorageInfo\" : "
         "[ { \"PartNumber\" : 3, \"Partition\" : [ { \"LogicSerialNo\" : 0, \"RemainSpace\" : \"0x00001000\", "
         "\"TotalSpace\" : \"0x0001D1C0\" }, { \"LogicSerialNo\" : 1, \"RemainSpace\" : \"0x00000010\"") +
         (secondHasTotal ? ", \"TotalSpace\" : \"0x00000020\"" : "") +
         " }, { \"LogicSerialNo\" : 2, \"RemainSpace\" : \"0x00000000\", \"TotalSpace\" : \"0x00000400\" } ], "
         "\"PlysicalNo\" : 0 } ] }";
}

}  // namespace xmfix
