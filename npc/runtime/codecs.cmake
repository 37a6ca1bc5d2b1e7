# Codecs and ciphers of the runtime: JSON document, compound records, MD5,
# Base64, RC4, DES and the common packet front. Included by CMakeLists.txt.
set(NPC_RUNTIME_CODEC_SOURCES
  NPC_TOOLS_Json.cpp
  NPC_TOOLS_ComplexRecord.cpp
  NPC_TOOLS_Md5.cpp
  NPC_TOOLS_Base64.cpp
  NPC_ENC_Rc4.cpp
  NPC_TOOLS_Des.cpp
  NPC_SMP_COM_Packet.cpp)
