#pragma once

#include <QHashFunctions>
#include <QSharedData>
#include <QString>
#include <QStringView>

#include <cstring>
#include <optional>

// 32 lower-case hex digits as the 16 bytes they spell, first digit highest.
struct PackedId {
    quint64 high = 0;
    quint64 low = 0;

    bool operator==(const PackedId&) const = default;
    friend size_t qHash(const PackedId& id, size_t seed = 0) noexcept {
        return qHashMulti(seed, id.high, id.low);
    }

    // The id as 16 bytes when it is 32 lower-case hex digits, the only form that reads back
    // to the same text.
    static std::optional<PackedId> of(QStringView id);
    QString toString() const;
};

// A card's id as a card holds it: 32 lower-case hex digits (every id the program makes) as
// their 16 bytes, inline; any other text (upper-case, another length, empty, null) as a
// shared copy of the text. Either way it reads back exactly as given. A 32-digit id held
// as a string of its own costs a heap block about five times the size of the card's other
// fields, once per card.
//
// Byte-aligned, so that a card holds it in the tail padding of its other fields.
class CardId {
public:
    // The null text.
    CardId() noexcept : m_bytes{}, m_packed(false) {}
    explicit CardId(const QString& text);
    explicit CardId(PackedId packed) noexcept : m_packed(true) { setPacked(packed); }
    CardId(const CardId& other) noexcept;
    CardId(CardId&& other) noexcept;
    CardId& operator=(const CardId& other) noexcept;
    CardId& operator=(CardId&& other) noexcept;
    ~CardId() { release(); }

    // A fresh random version-4 UUID, as 32 lower-case hex digits.
    static CardId generate();

    QString toString() const;
    bool isPacked() const { return m_packed; }
    bool isEmpty() const { return !m_packed && (!text() || text()->value.isEmpty()); }
    // The 16 bytes, when isPacked().
    std::optional<PackedId> packed() const;

    bool operator==(const CardId& other) const;
    // Compares with a text without making a string of this id.
    bool operator==(QStringView text) const;
    bool operator==(const QString& text) const { return *this == QStringView(text); }
    friend size_t qHash(const CardId& id, size_t seed = 0) noexcept {
        if (id.m_packed) return qHash(*id.packed(), seed);
        const Text* held = id.text();
        return qHash(held ? QStringView(held->value) : QStringView(), seed);
    }

private:
    struct Text : QSharedData {
        QString value;
    };
    const Text* text() const {
        const Text* out = nullptr;
        memcpy(&out, m_bytes, sizeof out);
        return out;
    }
    void setText(const Text* text) {
        memset(m_bytes, 0, sizeof m_bytes);
        memcpy(m_bytes, &text, sizeof text);
    }
    void setPacked(PackedId packed) {
        memcpy(m_bytes, &packed.high, 8);
        memcpy(m_bytes + 8, &packed.low, 8);
    }
    void release();

    // The packed id, or a pointer to the shared text (null for the null text).
    unsigned char m_bytes[16];
    bool m_packed;
};

// Holds no pointer into itself.
Q_DECLARE_TYPEINFO(CardId, Q_RELOCATABLE_TYPE);
