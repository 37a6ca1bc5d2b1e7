// Vendor parameter families: each a setter and a getter of the connection
// text of one device family, with a fixed set and order of names.
//
// A setter writes into a buffer of at least 1024 bytes and returns 1, or 0
// with the buffer untouched when a value cannot be added (null, holds a
// comma, longer than 511 characters, or the text would grow too long). A
// getter parses the text and returns 1 only when every required value was
// found, writing each output as it goes (outputs may be partly written on
// failure); a null output is not written. Strings are copied cut to the
// caller's length, or to the fixed length a family gives (bytes including
// the NUL); ports are 16-bit.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_OWSP = 1004;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_VXSP = 1005;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_FCAM = 1006;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_TBQS = 1007;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_KOVP = 1008;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_EPMY = 1010;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_VXPU = 2011;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_CDSB = 2080;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_SHTL = 2110;
inline constexpr NPC_INT NPC_D_MPI_MON_VCP_VENDOR_SZLC = 2120;

// VendorId, DevId, DevIp, DevPort, DevUserName, DevUserPwd, DevChNo, DevStreamNo.
// Getter: DevId (empty when absent) and DevStreamNo (0) are optional.
NPC_BOOL NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(char* out, NPC_INT vendorId, const char* devId,
                                                   const char* devIp, NPC_USHORT devPort,
                                                   const char* user, const char* pwd,
                                                   NPC_INT chNo, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(const char* text, NPC_INT* vendorId,
                                                   char* devId, NPC_INT devIdLen, char* devIp,
                                                   NPC_INT devIpLen, NPC_USHORT* devPort,
                                                   char* user, NPC_INT userLen, char* pwd,
                                                   NPC_INT pwdLen, NPC_INT* chNo,
                                                   NPC_INT* streamNo);

// VendorId, DevIp, DevPort, DevUserName, DevUserPwd, DevChNo, DevStreamNo.
// Getter: DevStreamNo optional (0), and not read when streamNo is null.
NPC_BOOL NPC_F_MPI_MON_VCP_General_SetConnParamEx(char* out, NPC_INT vendorId, const char* devIp,
                                                  NPC_USHORT devPort, const char* user,
                                                  const char* pwd, NPC_INT chNo,
                                                  NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_VCP_General_GetConnParamEx(const char* text, NPC_INT* vendorId,
                                                  char* devIp, NPC_INT devIpLen,
                                                  NPC_USHORT* devPort, char* user,
                                                  NPC_INT userLen, char* pwd, NPC_INT pwdLen,
                                                  NPC_INT* chNo, NPC_INT* streamNo);

// VendorId, DevIp, DevPort, DevUserName, DevUserPwd, DevChNo; all required.
NPC_BOOL NPC_F_MPI_MON_VCP_General_SetConnParam(char* out, NPC_INT vendorId, const char* devIp,
                                                NPC_USHORT devPort, const char* user,
                                                const char* pwd, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_General_GetConnParam(const char* text, NPC_INT* vendorId, char* devIp,
                                                NPC_INT devIpLen, NPC_USHORT* devPort,
                                                char* user, NPC_INT userLen, char* pwd,
                                                NPC_INT pwdLen, NPC_INT* chNo);

// Vendor 1004: VendorId, DevId (a device number), DevChNo.
NPC_BOOL NPC_F_MPI_MON_VCP_OWSP_SetConnParam(char* out, NPC_INT devNumber, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_OWSP_GetConnParam(const char* text, NPC_INT* devNumber, NPC_INT* chNo);

// Vendor 1008: VendorId, DevId, DevUserName, DevUserPwd, DevChNo, DevStreamNo.
// Getter: DevId (32), DevUserPwd (32), DevChNo; DevUserName (32) "admin"
// and DevStreamNo 0 when absent.
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_SetConnParamEx(char* out, const char* devId, const char* user,
                                               const char* pwd, NPC_INT chNo, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx(const char* text, char* devId, char* user,
                                               char* pwd, NPC_INT* chNo, NPC_INT* streamNo);

// Vendor 1010 (port relay): VendorId, DevId, DevIp, DevPort, ExtParam1
// (destination flag), ExtParam2 (channel), ExtParam3 (local port). A null
// address is written as an empty value. Getter: all, DevId (32), DevIp (16).
NPC_BOOL NPC_F_MPI_MON_VCP_EPMY_SetConnParam(char* out, const char* devId, NPC_INT extParam1,
                                             const char* devIp, NPC_USHORT devPort,
                                             NPC_INT extParam2, NPC_USHORT extParam3);
NPC_BOOL NPC_F_MPI_MON_VCP_EPMY_GetConnParam(const char* text, char* devId, NPC_INT* extParam1,
                                             char* devIp, NPC_USHORT* devPort,
                                             NPC_INT* extParam2, NPC_USHORT* extParam3);

// Vendor 1008: VendorId, DevId, DevUserPwd, DevChNo; DevId (32), DevUserPwd (32).
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_SetConnParam(char* out, const char* devId, const char* pwd,
                                             NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_GetConnParam(const char* text, char* devId, char* pwd,
                                             NPC_INT* chNo);

// Vendor 1005: VendorId, DevIp, DevPort, DevUserName, DevUserPwd, DevChNo;
// caller's lengths.
NPC_BOOL NPC_F_MPI_MON_VCP_VXSP_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_VXSP_GetConnParam(const char* text, char* devIp, NPC_INT devIpLen,
                                             NPC_USHORT* devPort, char* user, NPC_INT userLen,
                                             char* pwd, NPC_INT pwdLen, NPC_INT* chNo);

// Vendor 2080, names as VXSP; DevIp (40), DevUserName (64), DevUserPwd (64).
NPC_BOOL NPC_F_MPI_MON_VCP_CDSB_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_CDSB_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo);

// The TBQS family: as CDSB, written with the TBQS module's vendor id 1007.
NPC_BOOL NPC_F_MPI_MON_VCP_TBQS_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_TBQS_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo);

// Vendor 1006: VendorId, DevIp, DevChNo; DevIp (40).
NPC_BOOL NPC_F_MPI_MON_VCP_FCAM_SetConnParam(char* out, const char* devIp, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_FCAM_GetConnParam(const char* text, char* devIp, NPC_INT* chNo);

// Vendor 2110: VendorId, DevIp, DevPort, DevUserName, DevUserPwd, DevChNo,
// DevId; DevIp (40), DevUserName (64), DevUserPwd (64), DevId (32).
NPC_BOOL NPC_F_MPI_MON_VCP_SHTL_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo,
                                             const char* devId);
NPC_BOOL NPC_F_MPI_MON_VCP_SHTL_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo, char* devId);

// Vendor 2011: VendorId, DevId, DevChNo; DevId (32).
NPC_BOOL NPC_F_MPI_MON_VCP_VXPU_SetConnParam(char* out, const char* devId, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_VXPU_GetConnParam(const char* text, char* devId, NPC_INT* chNo);

// Vendor 2120: VendorId, DevId, DevChNo; DevId (32).
NPC_BOOL NPC_F_MPI_MON_VCP_SZLC_SetConnParam(char* out, const char* devId, NPC_INT chNo);
NPC_BOOL NPC_F_MPI_MON_VCP_SZLC_GetConnParam(const char* text, char* devId, NPC_INT* chNo);
