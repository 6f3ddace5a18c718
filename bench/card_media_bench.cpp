#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>

#include <stdexcept>

#include "bench_profile.h"
#include "services/card_image_cache.h"
#include "storage/app_path_provider.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "widget_bench_main.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"

namespace {

// A fresh HOME whose guest profile holds a 12-megapixel photo (4000 x 3000 JPEG).
class PhotoProfile {
public:
    PhotoProfile() {
        MediaService::instance().resetForTesting();
        test_support::await(MediaService::instance().init(QString::fromLatin1(AppPathProvider::kGuestUid)));
        const QString directory = *test_support::await(MediaService::instance().getMediaDirectory());
        QImage photo(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) line[x] = qRgb(x % 256, y % 256, (x + y) % 256);
        }
        QImageWriter writer(directory + QStringLiteral("/photo.jpg"), "jpeg");
        writer.setQuality(85);
        writer.write(photo);
    }

private:
    bench_support::Profile m_profile;
};

// Builds the card side in a shown window and waits until its picture is on screen.
void showCard(QWidget& window) {
    auto* view = new CardMarkdownView(QStringLiteral("A photo\n[media:image:photo.jpg]"), std::nullopt, std::nullopt, &window);
    view->resize(window.size());
    view->show();
    auto* image = view->findChild<CardImageView*>();
    QElapsedTimer waited;
    waited.start();
    while (!image->hasImage() && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (!image->hasImage()) throw std::runtime_error("the photo was not shown");
    QCoreApplication::processEvents();
    delete view;
}

// The first showing: the file is looked up and the photo decoded at the size shown.
void BM_CardPhotoFirstShown(benchmark::State& state) {
    PhotoProfile profile;
    QWidget window;
    window.resize(1024, 720);
    window.show();
    for (auto _ : state) {
        state.PauseTiming();
        CardImageCache::instance().clearForTesting();
        MediaService::instance().clearMediaDirCache();
        state.ResumeTiming();
        showCard(window);
    }
}
BENCHMARK(BM_CardPhotoFirstShown)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same card built again (the next review of it, or a rebuild): nothing is read again.
void BM_CardPhotoShownAgain(benchmark::State& state) {
    PhotoProfile profile;
    QWidget window;
    window.resize(1024, 720);
    window.show();
    showCard(window);
    for (auto _ : state) showCard(window);
}
BENCHMARK(BM_CardPhotoShownAgain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
