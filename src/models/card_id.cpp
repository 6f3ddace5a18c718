/*
 * Converts ids between text and their packed 16-byte form, and manages the storage that a card id
 * uses for either form. The packed flag decides how the bytes are read: as two 64-bit halves, or
 * as a pointer to a reference-counted text. Copying, moving and releasing must therefore check or
 * carry the flag together with the bytes.
 */
#include "models/card_id.h"

#include <QUuid>

#include <utility>

std::optional<PackedId> PackedId::of(QStringView id) {
    if (id.size() != 32) return std::nullopt;
    PackedId out;
    for (qsizetype i = 0; i < 32; ++i) {
        const char16_t c = id[i].unicode();
        quint64 digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else {
            return std::nullopt;
        }
        quint64& half = i < 16 ? out.high : out.low;
        // Each digit moves the earlier ones up four bits: "1" then "f" makes 0x1, then 0x1f. The
        // first 16 digits fill high, the rest low.
        half = half << 4 | digit;
    }
    return out;
}

QString PackedId::toString() const {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    QString out(32, Qt::Uninitialized);
    char16_t* to = reinterpret_cast<char16_t*>(out.data());
    for (int i = 0; i < 16; ++i) {
        // The shift falls from 60 to 0, so the highest four bits come out first. Each pass writes
        // one digit of either half, which fills all 32 uninitialised characters.
        to[i] = kDigits[(high >> (60 - 4 * i)) & 0xf];
        to[16 + i] = kDigits[(low >> (60 - 4 * i)) & 0xf];
    }
    return out;
}

CardId::CardId(const QString& text) : m_packed(false) {
    if (const std::optional<PackedId> packed = PackedId::of(text)) {
        m_packed = true;
        setPacked(*packed);
        return;
    }
    Text* held = nullptr;
    // A null text stays a null pointer, while an empty one gets a block of its own, so toString
    // can give back either as it was. The count starts at zero, and ref() records this object as
    // the first owner.
    if (!text.isNull()) {
        held = new Text;
        held->value = text;
        held->ref.ref();
    }
    setText(held);
}

CardId::CardId(const CardId& other) noexcept : m_packed(other.m_packed) {
    memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    if (!m_packed) {
        if (const Text* held = text()) held->ref.ref();
    }
}

CardId::CardId(CardId&& other) noexcept : m_packed(other.m_packed) {
    memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    // The source becomes the null text, so its destructor does not drop the reference that moved
    // here.
    other.m_packed = false;
    other.setText(nullptr);
}

CardId& CardId::operator=(const CardId& other) noexcept {
    if (this != &other) {
        CardId copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CardId& CardId::operator=(CardId&& other) noexcept {
    if (this != &other) {
        // Must come before the bytes are overwritten, since they hold the only pointer this object
        // has to its old text.
        release();
        memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        m_packed = other.m_packed;
        other.m_packed = false;
        other.setText(nullptr);
    }
    return *this;
}

// Leaves the bytes as they were, so the caller must overwrite them or be ending the object's life.
void CardId::release() {
    if (m_packed) return;
    const Text* held = text();
    if (held && !held->ref.deref()) delete held;
}

CardId CardId::generate() {
    // Version-4 UUID bytes in the order the hex form spells them.
    const QByteArray bytes = QUuid::createUuid().toRfc4122();
    PackedId packed;
    for (int i = 0; i < 8; ++i) {
        // The cast to quint8 matters where char is signed: a byte such as 0xff would otherwise
        // widen to all ones and overwrite the bits already gathered.
        packed.high = packed.high << 8 | quint8(bytes.at(i));
        packed.low = packed.low << 8 | quint8(bytes.at(8 + i));
    }
    return CardId(packed);
}

std::optional<PackedId> CardId::packed() const {
    if (!m_packed) return std::nullopt;
    PackedId out;
    memcpy(&out.high, m_bytes, 8);
    memcpy(&out.low, m_bytes + 8, 8);
    return out;
}

QString CardId::toString() const {
    if (m_packed) return packed()->toString();
    const Text* held = text();
    return held ? held->value : QString();
}

bool CardId::operator==(const CardId& other) const {
    // Text that can be packed always is, so ids in different forms cannot spell the same text.
    if (m_packed != other.m_packed) return false;
    if (m_packed) return memcmp(m_bytes, other.m_bytes, sizeof m_bytes) == 0;
    const Text* mine = text();
    const Text* theirs = other.text();
    if (mine == theirs) return true;
    // As for strings, a null text equals an empty one.
    return QStringView(mine ? mine->value : QString()) == QStringView(theirs ? theirs->value : QString());
}

bool CardId::operator==(QStringView other) const {
    if (m_packed) {
        const std::optional<PackedId> theirs = PackedId::of(other);
        // A text that does not pack cannot equal a packed id, so a failed parse means unequal.
        return theirs && *theirs == *packed();
    }
    const Text* held = text();
    return held ? held->value == other : other.isEmpty();
}
