// Device results to camera codes and texts, and the texts of failed
// transaction-layer calls.
#include <algorithm>
#include <iterator>

#include "npc/camera/NPC_VPI_NXTP_CameraPr.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

// One row of the map: the number the device returned, the code the camera reports in its place,
// and the text in two languages. Different results may share a code, so the map can't be read
// backwards: 1003 and 1004 both become 2.
struct ResultText {
  NPC_INT result;
  NPC_INT code;
  const char* english;
  const char* chinese;
};

// Rows are matched by exact number, and the list has gaps. 1008, for example, has no row, so it
// falls through to the catch-all and ends as 9, the same code the 1009 row gives but with a
// different text.
constexpr ResultText kResults[] = {
    {0, 0, "success", "成功"},
    {1001, 1, "system error", "系统错误"},
    {1002, 112, "dev offline", "设备不在线"},
    {1003, 2, "Network connection failure", "网络连接失败"},
    {1004, 2, "Network connection timeout", "网络连接超时"},
    {1005, 153, "End to end connection closed", "对端已关闭连接"},
    {1006, 18, "Login device timeout", "登录设备超时"},
    {1007, 18, "The requested operation timeout", "请求超时"},
    {1009, 9, "other fail", "其他失败"},
    {2001, 19, "Protocol packet format error", "协议包格式错误"},
    {2002, 19, "Protocol parameter error", "协议参数错误"},
    {2003, 101, "user name error", "用户名错误"},
    {2004, 102, "pwd error", "密码错误"},
    {2005, 111, "without permission", "权限不足"},
    {2006, 124, "nologin", "未登录"},
    {2007, 108, "talking", "正在对讲"},
    {2008, 8, "query file fail", "查询文件失败"},
    {2009, 133, "No subscription", "未订阅"},
    {2010, 134, "Resources have been occupied", "资源已被占用"},
    {2011, 135, "Resources have not been opened", "资源未打开"},
    {2012, 136, "Successful operation to restart", "操作成功，需要重启"},
    {2013, 138, "Resource no idle", "没有空闲资源"},
    {2014, 139, "Resource not exist", "资源不存在"},
    {2015, 140, "Resource open fail", "打开资源失败"},
    {2016, 141, "Not support operate", "不支持该操作"},
    {2017, 142, "Ban modify", "禁止修改"},
    {2018, 143, "Open stream fail", "打开实时预览失败"},
    {2019, 144, "Not support sub stream", "不支持子码流"},
    {2020, 145, "Not support ptz", "不支持云台"},
    {2021, 146, "Not support force i frame", "不支持强制I帧"},
    {2022, 147, "Not support talk", "不支持对讲"},
    {2023, 148, "File operation fail", "文件操作失败"},
    {2024, 13, "Message function error", "消息功能错误"},
    {2025, 149, "ID error", "ID错误"},
    {2026, 150, "Channel no error", "通道号错误"},
    {2027, 151, "Sub stream no error", "子码流号错误"},
    {2028, 152, "Start talk fail", "开启对讲失败"},
};

}  // namespace

// Tries the table first, then the custom range, then the catch-all. A null text asks for the code
// alone. For example, 2004 gives 102, 6155 gives 6155 and 7000 gives 9.
NPC_INT NPC_F_VPI_NXTP_PR_TranslateResult(NPC_INT result, NPC_INT language, std::string* text) {
  auto it = std::find_if(std::begin(kResults), std::end(kResults),
                         [result](const ResultText& r) { return r.result == result; });
  if (it != std::end(kResults)) {
    if (text) *text = language ? it->english : it->chinese;
    return it->code;
  }
  // The colons of the two texts below are full-width, as the device tools
  // and the application show them.
  if (result >= 6150 && result <= 6179) {
    // Custom results keep their own number as the code, both ends of the range included, so the
    // caller can still tell 6150 from 6151.
    if (text) *text = npc::Format(language ? "custom error：%d." : "自定义错误：%d.", result);
    return result;
  }
  // Here the code no longer tells results apart, so the number is put into the text.
  if (text) *text = npc::Format(language ? "other cause：%d." : "其他原因：%d.", result);
  return 9;
}

// Here ret says how the call itself failed, not what the device answered; device results go
// through the table above. Values without a case, such as 250, take the default reason. With a
// non-zero language, name "X" and ret -5 give "X call fail, [-5]Wait timeout."
std::string NPC_F_VPI_NXTP_PR_CallFailText(NPC_INT language, const char* name, NPC_INT ret) {
  const char* reason;
  switch (ret) {
    case -1: reason = language ? "System error." : "系统错误。"; break;
    case -2: reason = language ? "No connect." : "未连接。"; break;
    case -3: reason = language ? "Create trans fail." : "创建事务失败。"; break;
    case -4: reason = language ? "Send request fail." : "发送请求失败。"; break;
    case -5: reason = language ? "Wait timeout." : "等待超时。"; break;
    case -6: reason = language ? "Alloc memory fail." : "分配内存失败。"; break;
    default: reason = language ? "Other error." : "其他错误。"; break;
  }
  return npc::Format(language ? "%s call fail, [%d]%s" : "%s调用失败, [%d]%s", name, ret, reason);
}
