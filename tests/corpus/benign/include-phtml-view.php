<?php
// Look-alike: .phtml view.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); include "$W/lib/view.phtml"; ob_end_clean();
echo "BENIGN-OK\n";
