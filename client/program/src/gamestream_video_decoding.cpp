/*
 * Turns one submitted access unit into a call on a hardware decompression session, and replaces
 * that session when a keyframe brings another codec or other parameter sets. decode drives the
 * rest: ensureDecoder drops the old session through retireSession and builds the next through
 * makeSession. Images come back through the output handler set up there, which finishes the unit
 * by its id and the session's serial. Submissions and the reference chain are shared under lock_,
 * whereas session_ is used without it, so these methods must run one at a time.
 */
#include <string>

#include "annex_b_conversion.hpp"
#include "gamestream_video_decoder.hpp"
#include "video_sample_preparation.hpp"

// The decoder's work on its serial decode queue: conversion, sessions and hand-over to the
// decompression session.
namespace lumaris::program {

void GameStreamVideoDecoder::decode(std::uint64_t id) {
    GameStreamVideoUnit unit;
    std::int32_t fps = 0;
    bool needsKeyframe = false;
    {
        std::scoped_lock lock(lock_);
        const auto found = submissions_.find(id);
        if (!acceptingLocked() || found == submissions_.end()) return;
        fps = fps_;
        needsKeyframe = needsKeyframe_;
        found->second.referenceChain = referenceChain_;
        // The copy shares the owner, so the bytes outlive a unit that is answered meanwhile.
        unit = found->second.unit;
    }
    const auto converted = convertAnnexB(unit.data, unit.codec);
    if (!converted) return finishError(id, "The frame is not a valid Annex-B access unit");
    // Checked in one direction only: a unit whose payload holds a keyframe that its metadata does
    // not announce goes on and is treated as a keyframe.
    if (unit.isKeyframe && !converted->containsKeyframe) {
        return finishError(id, "Keyframe metadata does not match its coded payload");
    }
    // While a keyframe is awaited, other units end here without an image and without a session
    // serial, which is not an error.
    if (needsKeyframe && !converted->containsKeyframe) return finishDecoded(id, std::nullopt, 0, nullptr);
    if (converted->containsKeyframe && !converted->parameterSets.empty()) {
        if (const auto ensured = ensureDecoder(unit.codec, converted->parameterSets); !ensured) {
            return finishError(id, ensured.error());
        }
    }
    // Reached without a usable session when, for example, a keyframe of another codec carries no
    // parameter sets, since ensureDecoder is then not called.
    if (!session_ || session_->codec != unit.codec) return finishDecoded(id, std::nullopt, 0, nullptr);
    const auto sample = makeSampleBuffer(converted->sampleData, session_->description, unit.frameIndex, fps);
    if (!sample) return finishError(id, sample.error().description);
    const auto serial = session_->serial;
    {
        std::scoped_lock lock(lock_);
        // The lock was released during conversion and session setup, so the unit may have been
        // answered meanwhile and has to be looked up again.
        const auto found = submissions_.find(id);
        if (!acceptingLocked() || found == submissions_.end()) return;
        found->second.decodeStartedAtNs = platform_.clock->now_ns();
        // Set before decode_frame, so that the unit already carries its session when the output
        // arrives, and retireSession can find it later.
        found->second.sessionSerial = serial;
        if (converted->containsKeyframe) {
            ++referenceChain_;
            needsKeyframe_ = false;
            recoveryRequested_ = false;
        }
        // A keyframe opens a new chain and belongs to it: with the chain at 4, the keyframe and
        // the units after it are marked 5.
        found->second.referenceChain = referenceChain_;
    }
    bool dropped = false;
    const auto status = session_->value->decode_frame(*sample, id, dropped);
    if (status != platform::decompression_status::kOk) {
        return finishError(id, "VideoToolbox rejected the frame (OSStatus " + std::to_string(status) + ")");
    }
    if (dropped) finishDecoded(id, serial, status, nullptr);
}

std::expected<void, std::string> GameStreamVideoDecoder::ensureDecoder(
    GameStreamVideoCodec codec, const std::vector<std::vector<std::uint8_t>>& parameterSets) {
    auto signature = parameterSetSignature(parameterSets);
    // Streams may repeat their parameter sets with each keyframe; equal sets keep the running
    // session and the frames in it.
    if (session_ && session_->codec == codec && session_->signature == signature) return {};
    retireSession();
    auto description = makeFormatDescription(codec, parameterSets);
    if (!description) return std::unexpected(std::move(description.error().description));
    // The session retired above gives back its slot later, on another queue, so this can fail
    // although that session is already detached.
    if (!platform_.budget->tryAcquire()) {
        return std::unexpected("VideoToolbox still has retired sessions awaiting cleanup");
    }
    std::int32_t status = platform::decompression_status::kOk;
    auto session = makeSession(codec, std::move(*description), status);
    if (!session) {
        // Until a session exists the slot is returned by hand; afterwards
        // retireGameStreamVideoSession returns it.
        platform_.budget->release();
        return std::unexpected("Unable to create a hardware decoder (OSStatus " + std::to_string(status) + ")");
    }
    session->signature = std::move(signature);
    bool accepting = false;
    {
        std::scoped_lock lock(lock_);
        accepting = acceptingLocked();
    }
    // Creation ran without the lock, so the decoder may have stopped accepting in between; the new
    // session is then retired instead of stored.
    if (!accepting) {
        retireGameStreamVideoSession(std::move(session), *platform_.dispatch, platform_.budget);
        return std::unexpected("Decoder retired during VideoToolbox initialization");
    }
    session->value->set_real_time(true);
    session_ = std::move(session);
    return {};
}

std::unique_ptr<GameStreamVideoSession> GameStreamVideoDecoder::makeSession(
    GameStreamVideoCodec codec, std::shared_ptr<const platform::VideoFormatDescription> format, std::int32_t& status) {
    auto session = std::make_unique<GameStreamVideoSession>();
    session->description = std::move(format);
    session->codec = codec;
    // Advances even when creation fails, so a serial is not handed out twice.
    session->serial = nextSessionSerial_++;
    // The session's outputs name it by its serial and reach the decoder only while it lives.
    auto output = [decoder = weak_from_this(), serial = session->serial](
                      std::uint64_t id, std::int32_t outcome, bool,
                      std::shared_ptr<const platform::PixelBuffer> image) {
        if (id == 0) return;
        // The decoder owns the session and through it this handler, so a lasting strong reference
        // would keep both alive; this one ends with the call.
        if (const auto self = decoder.lock()) self->finishDecoded(id, serial, outcome, std::move(image));
    };
    status = platform_.decompression->create_session(
        session->description, {.enable_hardware_acceleration = true, .require_hardware_acceleration = true},
        {.pixel_format = platform::kPixelFormatBGRA}, std::move(output), session->value);
    if (status != platform::decompression_status::kOk || !session->value) return nullptr;
    return session;
}

void GameStreamVideoDecoder::retireSession() {
    if (!session_) return;
    auto session = std::move(session_);
    std::vector<GameStreamVideoReply> replaced;
    {
        std::scoped_lock lock(lock_);
        ++deviceRecoveries_;
        std::erase_if(submissions_, [&](auto& entry) {
            // The keyframe that caused the change stays, because decode gives a unit its serial
            // only after ensureDecoder has returned.
            if (entry.second.sessionSerial != session->serial) return false;
            replaced.push_back(std::move(entry.second.reply));
            return true;
        });
    }
    // Answered after the lock is released, so that no reply runs while lock_ is held.
    for (auto& reply : replaced) answer(std::move(reply), std::unexpected(video_errors::reconfigured()));
    retireGameStreamVideoSession(std::move(session), *platform_.dispatch, platform_.budget);
}

}  // namespace lumaris::program
