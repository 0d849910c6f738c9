// SPDX-License-Identifier: MIT
#include "cards/type2_models.h"

namespace qvemu::type2 {

namespace {

// EV1: CFG0 (MOD, RFUI, RFUI, AUTH0 FF: no page behind the password), CFG1 (ACCESS 00,
// VCTID 05), the password FF FF FF FF, its acknowledge 00 00.
constexpr FactoryPage kEv1Small[] = {
    {16, {0x00, 0x00, 0x00, 0xFF}}, {17, {0x00, 0x05, 0x00, 0x00}}, {18, {0xFF, 0xFF, 0xFF, 0xFF}}};
constexpr FactoryPage kEv1Large[] = {{36, {0x00, 0x00, 0x00, 0xBD}},
                                     {37, {0x00, 0x00, 0x00, 0xFF}},
                                     {38, {0x00, 0x05, 0x00, 0x00}},
                                     {39, {0xFF, 0xFF, 0xFF, 0xFF}}};
// NTAG: delivered formatted as an NFC Forum tag (the capability container, and an empty NDEF
// message TLV; on NTAG213 after a Lock Control TLV), the dynamic lock bytes with their
// RFUI byte BD, CFG0 (MIRROR 04, AUTH0 FF), CFG1 (ACCESS 00), the password FF FF FF FF.
constexpr FactoryPage kNtag213[] = {{4, {0x01, 0x03, 0xA0, 0x0C}},  {5, {0x34, 0x03, 0x00, 0xFE}},
                                    {40, {0x00, 0x00, 0x00, 0xBD}}, {41, {0x04, 0x00, 0x00, 0xFF}},
                                    {42, {0x00, 0x05, 0x00, 0x00}}, {43, {0xFF, 0xFF, 0xFF, 0xFF}}};
constexpr FactoryPage kNtag215[] = {{4, {0x03, 0x00, 0xFE, 0x00}},
                                    {130, {0x00, 0x00, 0x00, 0xBD}},
                                    {131, {0x04, 0x00, 0x00, 0xFF}},
                                    {132, {0x00, 0x05, 0x00, 0x00}},
                                    {133, {0xFF, 0xFF, 0xFF, 0xFF}}};
constexpr FactoryPage kNtag216[] = {{4, {0x03, 0x00, 0xFE, 0x00}},
                                    {226, {0x00, 0x00, 0x00, 0xBD}},
                                    {227, {0x04, 0x00, 0x00, 0xFF}},
                                    {228, {0x00, 0x05, 0x00, 0x00}},
                                    {229, {0xFF, 0xFF, 0xFF, 0xFF}}};

constexpr Model kModels[] = {
    {"ultralight", 16, 16, 0, 0, 0, false, 0x06, false, {}},
    {"ultralight_ev1_20", 20, 16, 0, 0, 0, true, 0x06, false, kEv1Small},
    {"ultralight_ev1_41", 41, 36, 36, 2, 4, true, 0x10, false, kEv1Large},
    {"ntag213", 45, 40, 40, 2, 4, true, 0x12, true, kNtag213},
    {"ntag215", 135, 130, 130, 16, 32, true, 0x3E, true, kNtag215},
    {"ntag216", 231, 226, 226, 16, 32, true, 0x6D, true, kNtag216},
};

}  // namespace

const Model* findModel(const std::string& name) {
  for (const Model& model : kModels)
    if (name == model.name) return &model;
  return nullptr;
}

std::string modelNames() {
  std::string names;
  for (const Model& model : kModels) names += (names.empty() ? "" : ", ") + std::string(model.name);
  return names;
}

}  // namespace qvemu::type2
