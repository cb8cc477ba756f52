// qorv-pcp-responder: a scripted PCP gateway for tests. It answers every
// MAP request on ADDRESS:5351 and prints one line per request:
//   request lifetime=<s> port=<internal port> nonce=<24 hex digits>
//
// usage: qorv-pcp-responder ADDRESS MODE [GRANTED_LIFETIME]
//   MODE ok        success, the external address 203.0.113.1, port 40000
//        badnonce  success, but the nonce's last bit flipped
//        fail      result code 2 (not authorised)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS MODE [GRANTED_LIFETIME]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const std::uint32_t granted = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 3600;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5351);
  if (::inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::uint8_t b[1100];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 60 || b[0] != 2 || b[1] != 1) continue;
    const std::uint32_t lifetime = std::uint32_t{b[4]} << 24 | b[5] << 16 | b[6] << 8 | b[7];
    std::printf("request lifetime=%u port=%u nonce=", lifetime, unsigned(b[40] << 8 | b[41]));
    for (int i = 24; i < 36; ++i) std::printf("%02x", b[i]);
    std::printf("\n");
    std::fflush(stdout);
    std::uint8_t r[60];
    std::memcpy(r, b, 60);
    r[1] = 0x81;
    r[3] = mode == "fail" ? 2 : 0;
    const std::uint32_t grant = lifetime == 0 ? 0 : granted;
    r[4] = static_cast<std::uint8_t>(grant >> 24), r[5] = static_cast<std::uint8_t>(grant >> 16);
    r[6] = static_cast<std::uint8_t>(grant >> 8), r[7] = static_cast<std::uint8_t>(grant);
    std::memset(r + 8, 0, 16);
    if (mode == "badnonce") r[35] ^= 1;
    r[42] = 40000 >> 8, r[43] = 40000 & 0xFF;
    const std::uint8_t ext[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 1};
    std::memcpy(r + 44, ext, 16);
    ::sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
