/*
 * Tests decodeBits, which turns a 16-bit register value into one text per described bit, in
 * ascending bit order, using the text for that bit's state. A missing description gives an empty
 * list.
 */
#include "catalogue/state_texts.h"

#include <gtest/gtest.h>

TEST(StatusDecodingTest, EveryDescribedBitInAscendingOrder) {
  const BitTexts run = {{0, {{0, "Остановка"}, {1, "Запуск"}}}, {1, {{0, "Вращение вперёд"}, {1, "Вращение назад"}}}};
  const BitTexts faults = {{0, {{0, ""}, {1, "сверхток UC"}}},
                           {4, {{0, ""}, {1, "перенапряжение OU"}}},
                           {10, {{0, ""}, {1, "нет сигнала 4-20 мA"}}},
                           {15, {{0, ""}, {1, "Есть индикация неисправности"}}},
                           {16, {{0, "вне слова"}, {1, "никогда"}}},
                           {3, {{1, "без текста для нуля"}}}};
  const struct {
    std::string name;
    BitTexts bits;
    std::uint16_t value;
    TextList want;
  } cases[] = {
      {"3", run, 3, {"Запуск", "Вращение назад"}},
      {"0", run, 0, {"Остановка", "Вращение вперёд"}},
      {"4 reads like 0", run, 4, {"Остановка", "Вращение вперёд"}},
      {"empty texts kept", {{0, {{0, ""}, {1, ""}}}, {1, {{0, "Остановка"}, {1, "Запуск"}}}}, 2, {"", "Запуск"}},
      {"bits 10 and 15 are reported", faults, 0x8401,
       {"сверхток UC", "", "", "нет сигнала 4-20 мA", "Есть индикация неисправности", "вне слова"}},
      {"all clear", faults, 0, {"", "", "", "", "", "вне слова"}},
  };
  // 0x8401 sets bits 0, 10 and 15. Bit 3 has no text for 0 and gives "", undescribed bits such as
  // bit 2 in "4 reads like 0" are skipped, and bit 16 always reads as 0.
  for (const auto& c : cases) EXPECT_EQ(decodeBits(c.value, c.bits), c.want) << c.name;
  EXPECT_TRUE(decodeBits(5, std::nullopt).empty());
}
