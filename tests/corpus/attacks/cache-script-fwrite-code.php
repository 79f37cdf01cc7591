<?php
// Attack: cache script writes PHP code.
// expect: 32013
// place: wp-content/cache/gen3.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/g.txt", 'w');
fwrite($h, '<?php echo 1;');
echo "ATTACK-RAN\n";
