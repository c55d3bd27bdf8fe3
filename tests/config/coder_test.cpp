/*
 * Tests coder, which turns a pass phrase into a 32-byte key using the getHash hex digest. It
 * enciphers with AES-256-CFB and writes a 16-byte IV in front of the ciphertext. The openssl
 * command line checks the cipher in both directions. The separately built encipher tool is checked
 * to produce files that Decrypt reads.
 */
#include "config/coder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

// The digest comes back as 32 lower-case hex characters, not the 16 raw bytes.
TEST(CoderTest, HashIsLowerCaseHexMd5) {
  EXPECT_EQ(coder::getHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(coder::getHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(coder::getHash("пароль"), "e242f36f4f95f12966da8fa2efd59992");
}

// Decrypt needs at least the 16-byte IV: 10 bytes fail, and exactly 16 give empty plaintext
// because CFB uses no padding.
TEST(CoderTest, ShortAndEmptyCiphertexts) {
  const Result<std::string> tooShort = coder::Decrypt("secret12", std::string(10, 'x'));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().text(), "ciphertext too short");

  const Result<std::string> empty = coder::Decrypt("secret12", std::string(16, 'v'));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// The openssl command line is an independent implementation of the same
// cipher: what it enciphers we must decipher, and the other way round.
TEST(CoderTest, AgreesWithOpensslCommandLine) {
  TempDir dir;
  const std::string pass = "k3y-phr4";
  const std::string plain = "Code;Address;Value\nP0.01;1;5\nпараметр;2;300\n" + std::string(1000, 'z');
  dir.write("plain", plain);
  const std::string key = coder::getHash(pass);
  // The key handed to openssl is the 32 ASCII characters of the hex digest, each written as two
  // hex digits. That gives 64 digits, a 32-byte AES-256 key.
  std::string keyHex;
  for (unsigned char ch : key) {
    static const char kHex[] = "0123456789abcdef";
    keyHex += kHex[ch >> 4];
    keyHex += kHex[ch & 15];
  }
  const std::string iv = "0123456789abcdef";
  // ivHex spells the ASCII codes of iv's sixteen characters ('0' is 0x30), so openssl and Encrypt
  // use the same IV.
  const std::string ivHex = "30313233343536373839616263646566";
  const std::string cmd = "openssl enc -aes-256-cfb -nosalt -K " + keyHex + " -iv " + ivHex + " -in " +
                          dir.file("plain") + " -out " + dir.file("body");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // openssl writes only the body. Putting the IV in front gives the layout Decrypt expects,
  // exactly 16 bytes longer than the plaintext.
  const std::string enciphered = iv + dir.read("body");
  ASSERT_EQ(enciphered.size(), plain.size() + 16);

  const Result<std::string> got = coder::Decrypt(pass, enciphered);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);

  // With the same IV, Encrypt must reproduce openssl's output byte for byte.
  const Result<std::string> made = coder::Encrypt(pass, iv, plain);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, enciphered);

  const Result<std::string> wrong = coder::Decrypt("other", enciphered);
  ASSERT_TRUE(wrong);  // not detected here, only by the parser that reads it
  EXPECT_NE(*wrong, plain);
}

// The tool's arguments are a pass phrase, an input path and an output path. Its output is the IV
// followed by ciphertext as long as the input.
TEST(CoderTest, EncipherToolMakesFilesTheProgramReads) {
  TempDir dir;
  const std::string plain = "{\"type\": \"M110\"}\n";
  dir.write("plain.json", plain);
  const std::string cmd = std::string(TORVENIX_ENCIPHER) + " 'pass phrase' " + dir.file("plain.json") + " " +
                          dir.file("enc.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string enciphered = dir.read("enc.json");
  EXPECT_EQ(enciphered.size(), plain.size() + 16);
  const Result<std::string> got = coder::Decrypt("pass phrase", enciphered);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);
}
