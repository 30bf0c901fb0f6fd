// Prints, for the file named on the command line, the current user's SID and
// the file's DACL in SDDL, as Windows itself reports them:
//   user S-1-5-21-...
//   dacl D:P(A;;FRFW;;;S-1-5-21-...)
// Used by scripts/test_windows_agent.sh to read the station key's DACL back.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return 1;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return 1;
  DWORD needed = 0;
  GetFileSecurityW(argv[1], DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> sd(needed ? needed : 1);
  if (!GetFileSecurityW(argv[1], DACL_SECURITY_INFORMATION, sd.data(), needed, &needed)) return 1;
  wchar_t* sddl = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &sddl,
                                                            nullptr))
    return 1;
  std::printf("user %ls\ndacl %ls\n", sid, sddl);
  LocalFree(sid);
  LocalFree(sddl);
  return 0;
}
