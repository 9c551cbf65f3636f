# The agent in a container, installed from its Debian package so that the image runs what the
# package tests cover, with its libraries from the package's dependencies. The build context is
# a folder holding the package:
#   cmake --preset default && cmake --build --preset default
#   cpack -G DEB --config build/CPackConfig.cmake -B build/image
#   podman build -t wgkeeper -f Containerfile build/image
# Running it (host network or a namespace of your own, CAP_NET_ADMIN alone, the token from a
# secret, probes on the metrics port) is in README.md, "Container".
FROM docker.io/library/debian:bookworm-slim

COPY wgkeeper_*.deb /tmp/
# wireguard-tools for `wg show` inside, wireguard-go for a userspace device where the host's
# kernel has no WireGuard, curl for health checks.
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/wgkeeper_*.deb \
      wireguard-tools wireguard-go curl ca-certificates \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /tmp/wgkeeper_*.deb

# The agent is the container's first process: it ends on SIGTERM (podman stop, docker stop,
# a pod's deletion) at once and leaves the interface in place. SIGHUP reloads the configuration.
ENV WGKEEPER_RELOAD_SIGNAL=HUP \
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/sbin/wgkeeper"]
CMD ["--config", "/etc/wgkeeper/config.json", "--listen", "127.0.0.1:8080"]
