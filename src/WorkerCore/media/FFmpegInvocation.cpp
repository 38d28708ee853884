#include "media/FFmpegInvocation.h"

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

QString FFmpegInvocation::acceptedContainers() {
    // Containers, elementary streams and single images that name no other
    // file. Left out on purpose: playlists and manifests (hls, dash, concat,
    // imf, webm_dash_manifest), session descriptions (sdp, rtsp, rtp), image
    // sequence patterns (image2), generated inputs (lavfi) and SVG (which may
    // link images).
    return QStringLiteral(
        "mov,matroska,avi,mpegts,mpeg,mxf,gxf,lxf,dv,dnxhd,r3d,cine,flv,asf,nut,ogg,rm,wtv,ivf,"
        "obu,av1,h261,h263,h264,hevc,m4v,mpegvideo,vc1,dirac,cavsvideo,mjpeg,mjpeg_2000,"
        "yuv4mpegpipe,gif,apng,swf,"
        "wav,w64,aiff,caf,mp3,aac,ac3,eac3,dts,dtshd,truehd,mlp,flac,wv,ape,tta,amr,au,mpc,"
        "mpc8,loas,xwma,dsf,"
        "png_pipe,jpeg_pipe,bmp_pipe,tiff_pipe,webp_pipe,dpx_pipe,exr_pipe,j2k_pipe,psd_pipe,"
        "sgi_pipe,pam_pipe,ppm_pipe,pgm_pipe,pbm_pipe,qoi_pipe,gif_pipe,jpegls_pipe,"
        "jpegxl_pipe,sunrast_pipe,xwd_pipe");
}

QStringList FFmpegInvocation::inputOptions() {
    return QStringList{
        QStringLiteral("-protocol_whitelist"),
        QStringLiteral("file"),
        QStringLiteral("-format_whitelist"),
        acceptedContainers(),
    };
}

QString FFmpegInvocation::proresEncoderFor(const QSet<QString>& availableEncoders) {
    return availableEncoders.contains(hardwareProresEncoder()) ? hardwareProresEncoder()
                                                               : softwareProresEncoder();
}

const QString& FFmpegInvocation::outputPath() const {
    return std::visit([](const auto& op) -> const QString& { return op.output; }, m_op);
}

QStringList FFmpegInvocation::arguments(const QString& proresEncoder) const {
    return std::visit(
        Overloaded{
            [&](const ProresVideoToolbox& op) {
                QStringList list = inputOptions();
                list << QStringList{
                    QStringLiteral("-i"),
                    op.input,
                    QStringLiteral("-c:v"),
                    proresEncoder,
                    QStringLiteral("-profile:v"),
                    QStringLiteral("0"),
                    QStringLiteral("-vf"),
                    QStringLiteral("scale=3840:2160:force_original_aspect_ratio=decrease,"
                                   "pad=3840:2160:(ow-iw)/2:(oh-ih)/2"),
                    QStringLiteral("-r"),
                    QStringLiteral("25"),
                };
                if (op.preserveAudio) {
                    list << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le")
                         << QStringLiteral("-ar") << QStringLiteral("48000")
                         << QStringLiteral("-ac") << QStringLiteral("2");
                } else {
                    list << QStringLiteral("-an");
                }
                list << QStringLiteral("-y") << op.output;
                return list;
            },
            [](const ThumbnailFrame50& op) {
                // The backslash keeps ffmpeg's filter parser from splitting eq(n,50).
                return inputOptions() + QStringList{
                                            QStringLiteral("-i"),
                                            op.input,
                                            QStringLiteral("-vf"),
                                            QStringLiteral("select=eq(n\\,50),scale=400:400:force_"
                                                           "original_aspect_ratio=decrease"),
                                            QStringLiteral("-vframes"),
                                            QStringLiteral("1"),
                                            QStringLiteral("-q:v"),
                                            QStringLiteral("2"),
                                            QStringLiteral("-y"),
                                            op.output,
                                        };
            },
            [](const PreviewProxy400p& op) {
                return inputOptions() + QStringList{
                                            QStringLiteral("-i"),
                                            op.input,
                                            QStringLiteral("-vf"),
                                            QStringLiteral("scale=-2:400"),
                                            QStringLiteral("-c:v"),
                                            QStringLiteral("libx264"),
                                            QStringLiteral("-preset"),
                                            QStringLiteral("fast"),
                                            QStringLiteral("-crf"),
                                            QStringLiteral("23"),
                                            QStringLiteral("-movflags"),
                                            QStringLiteral("+faststart"),
                                            QStringLiteral("-an"),
                                            QStringLiteral("-y"),
                                            op.output,
                                        };
            },
        },
        m_op);
}

QStringList FFmpegInvocation::probeArguments(const QString& sourcePath) {
    return QStringList{
               QStringLiteral("-v"),
               QStringLiteral("error"),
               QStringLiteral("-show_entries"),
               QStringLiteral("format=duration"),
               QStringLiteral("-of"),
               QStringLiteral("default=noprint_wrappers=1:nokey=1"),
           } +
           inputOptions() + QStringList{sourcePath};
}
